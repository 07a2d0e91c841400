#include "contract_report.h"

#include "report_ui.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString installedTemplate() {
  return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("../share/varnel/contract.xls");
}

QString workbookTemplate(const TReportOptions& options) {
  if (!options.templatePath.isEmpty()) return options.templatePath;
  const QString installed = installedTemplate();
  if (QFileInfo(installed).isFile()) return QFileInfo(installed).canonicalFilePath();
  return QStringLiteral(VARNEL_REPORT_TEMPLATE_BUILT);
}

}  // namespace

QString contractWorkbookPath() { return QDir::current().absoluteFilePath("contract.xls"); }

QString reportDateText(qint64 stamp, const QLocale& locale) {
  return locale.toString(QDateTime::fromSecsSinceEpoch(stamp).date(), QLocale::ShortFormat);
}

bool provideContractWorkbook(const QString& workbook, const TReportOptions& options) {
  // Whatever is there is the user's, even a broken link or an empty file.
  if (QFileInfo::exists(workbook) || QFileInfo(workbook).isSymLink()) return true;
  const QString source = workbookTemplate(options);
  if (!QFile::copy(source, workbook)) {
    qWarning().noquote() << "report: no workbook template copied from" << source << "to" << workbook;
    return false;
  }
  // An installed template may be read-only; the copy is the user's to fill.
  QFile::setPermissions(workbook, QFile::permissions(workbook) | QFile::ReadOwner | QFile::WriteOwner);
  return true;
}

bool printContractReport(const TContractReportValues& values, QWidget* parent, TReportUi& ui,
                         const TReportOptions& options) {
  const QString workbook = contractWorkbookPath();
  provideContractWorkbook(workbook, options);
  TVarnelExcel excel(workbook, ui, parent, options);
  // A cancel is the user's own choice: nothing more to tell.
  if (excel.cancelled()) return false;
  if (!excel.workbookOpen()) {
    ui.showMessage(parent, TVarnelExcel::tr("Cannot open the Excel."));
    return false;
  }
  // A failing cell is left as it was; the rest of the report still goes on.
  excel.setCell(5, 3, values.id);
  excel.setCell(6, 3, reportDateText(values.deliveryStamp));
  excel.setCell(7, 3, double(values.quantity));
  excel.setCell(8, 3, double(values.price));
  excel.setCell(9, 3, values.productName);
  excel.setCell(10, 3, values.buyerName);
  excel.preview();
  excel.save();
  return !excel.cancelled();
}

bool contractReportRunning() { return TVarnelExcel::current() != nullptr; }

void cancelContractReport() {
  if (TVarnelExcel* excel = TVarnelExcel::current()) excel->cancel();
}
