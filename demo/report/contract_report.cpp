#include "contract_report.h"

#include "report_ui.h"

#include <QDateTime>
#include <QDir>

QString contractWorkbookPath() { return QDir::current().absoluteFilePath("contract.xls"); }

QString reportDateText(qint64 stamp, const QLocale& locale) {
  return locale.toString(QDateTime::fromSecsSinceEpoch(stamp).date(), QLocale::ShortFormat);
}

bool printContractReport(const TContractReportValues& values, QWidget* parent, TReportUi& ui,
                         const TReportOptions& options) {
  TVarnelExcel excel(contractWorkbookPath(), ui, parent, options);
  if (!excel.workbookOpen()) {
    ui.showMessage(parent, "Cannot open the Excel.");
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
  return true;
}
