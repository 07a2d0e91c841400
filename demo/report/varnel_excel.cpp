/*
 * Drives the spreadsheet helper for one report. The constructor starts the helper and opens the
 * workbook. setCell, preview and save each send one request and succeed only when the answer's
 * first word is "ok". The destructor closes the workbook and ends the helper. busy and idle pair
 * the busy window with the override cursor, and the instances form a stack through innermost, so
 * current returns the newest live one.
 */
#include "varnel_excel.h"

#include "report_helper_process.h"
#include "report_ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

#include <cmath>
#include <utility>

namespace {

QString helperProgram(const TReportOptions& options) {
  // The helper is looked up in this order: the configured path, then an executable varnel-report
  // beside this program, then the path compiled in.
  if (!options.helperPath.isEmpty()) return options.helperPath;
  const QString beside = QCoreApplication::applicationDirPath() + "/varnel-report";
  if (QFileInfo(beside).isExecutable()) return beside;
  return QStringLiteral(VARNEL_REPORT_HELPER_BUILT);
}

// A number as plain decimals, the only form the helper accepts.
bool numberText(const QVariant& value, QString& text) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      text = value.toString();
      return true;
    case QMetaType::Double:
    case QMetaType::Float: {
      const double number = value.toDouble();
      if (!std::isfinite(number)) return false;
      // The number is written in fixed notation with 15 decimals, then trailing zeros and a bare
      // point are cut. So 2.5 gives "2.5", 3.0 gives "3", and -0.0 (or a negative value too small
      // for 15 decimals) gives "0".
      text = QString::number(number, 'f', 15);
      while (text.endsWith('0')) text.chop(1);
      if (text.endsWith('.')) text.chop(1);
      if (text == "-0") text = "0";
      return true;
    }
    default:
      return false;
  }
}

TVarnelExcel* innermost = nullptr;

}  // namespace

TVarnelExcel* TVarnelExcel::current() { return innermost; }

TVarnelExcel::TVarnelExcel(const QString& fileName, TReportUi& ui, QWidget* parent, const TReportOptions& options)
    : fileName_(fileName), ui_(ui), parent_(parent), options_(options), outer_(std::exchange(innermost, this)) {
  startHelper();
  if (connected_) openWorkbook();
}

TVarnelExcel::~TVarnelExcel() {
  if (helper_ && helper_->running()) {
    busy(tr("Closing the spreadsheet\u2026"));
    if (workbookOpen_) helper_->request({"close"}, options_.stepTimeoutMs);
    helper_->finish(options_.quitTimeoutMs);
  }
  workbookOpen_ = false;
  idle();
  innermost = outer_;
}

bool TVarnelExcel::cancelled() const { return helper_ && helper_->cancelled(); }

void TVarnelExcel::cancel() {
  if (helper_) helper_->cancel();
}

void TVarnelExcel::busy(const QString& text) {
  // The override cursor is set only once per busy period, because override cursors stack and idle
  // restores the cursor only once.
  if (!busyShown_) QApplication::setOverrideCursor(Qt::BusyCursor);
  busyShown_ = true;
  ui_.showBusy(parent_, text, [this] { cancel(); });
}

void TVarnelExcel::idle() {
  if (!busyShown_) return;
  busyShown_ = false;
  ui_.hideBusy();
  QApplication::restoreOverrideCursor();
}

void TVarnelExcel::startHelper() {
  helper_ = std::make_unique<TReportHelperProcess>();
  QStringList arguments;
  if (!options_.officeDir.isEmpty()) arguments << "--office" << options_.officeDir;
  busy(tr("Starting the spreadsheet\u2026"));
  connected_ = helper_->start(helperProgram(options_), arguments, options_.startTimeoutMs);
  // On success the busy window stays up for openWorkbook.
  if (connected_) return;
  qWarning().noquote() << "report: the office cannot be started:" << helper_->lastError();
  idle();
}

void TVarnelExcel::openWorkbook() {
  busy(tr("Opening the workbook\u2026"));
  const QStringList answer = helper_->request({"open", fileName_}, options_.stepTimeoutMs);
  workbookOpen_ = answer.value(0) == "ok";
  // After a cancel the helper is already killed, so no message is shown. Any other failure tells
  // the user; the code 17 asks for a Critical box with OK and Cancel.
  if (workbookOpen_ || cancelled()) return;
  qWarning().noquote() << "report: the workbook cannot be opened:" << helper_->lastError();
  idle();
  ui_.messageBox(parent_, tr("Could not open the workbook!!"), tr("Error"), 17);
}

bool TVarnelExcel::setCell(int row, int column, const QVariant& value) {
  if (!workbookOpen_ || cancelled()) return false;
  QString text;
  const bool number = numberText(value, text);
  if (!number) {
    // A non-finite floating point value is refused instead of being written as text.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) return false;
    text = value.toString();
  }
  busy(tr("Filling the workbook\u2026"));
  const QStringList answer = helper_->request(
      {"cell", QString::number(row), QString::number(column), number ? "number" : "text", text},
      options_.stepTimeoutMs);
  // The busy window stays shown after each cell; a later step's idle or the destructor takes it
  // away.
  return answer.value(0) == "ok";
}

bool TVarnelExcel::preview() {
  if (!workbookOpen_ || cancelled()) return false;
  const QString pdf = helper_->scratchPath("report.pdf");
  busy(tr("Making the preview\u2026"));
  const QStringList answer = helper_->request({"pdf", pdf}, options_.stepTimeoutMs);
  // The busy window is taken down before the preview opens, so it does not block the preview
  // dialog.
  idle();
  if (answer.value(0) != "ok") {
    qWarning().noquote() << "report: no preview:" << helper_->lastError();
    return false;
  }
  ui_.preview(parent_, pdf);
  return true;
}

bool TVarnelExcel::save() {
  if (!workbookOpen_ || cancelled()) return false;
  busy(tr("Saving the workbook\u2026"));
  const QStringList answer = helper_->request({"save"}, options_.stepTimeoutMs);
  if (answer.value(0) != "ok") qWarning().noquote() << "report: not saved:" << helper_->lastError();
  return answer.value(0) == "ok";
}
