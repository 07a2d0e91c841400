/*
 * Keeps at most one busy window per TReportUi and builds Qt message boxes from numeric type codes.
 * The high nibble of a code picks the icon and the low nibble picks the buttons; the clicked
 * button maps back to 1 or 2.
 */
#include "report_ui.h"

#include "report_busy.h"
#include "report_preview.h"

#include <QApplication>
#include <QMessageBox>

TReportUi::~TReportUi() { delete busy_; }

void TReportUi::showBusy(QWidget* parent, const QString& text, std::function<void()> onCancel) {
  // A busy window belongs to one parent, so a request for another parent replaces it. busy_ is a
  // QPointer and becomes null after the delete, so the next line then makes a new window.
  if (busy_ && busy_->parentWidget() != parent) delete busy_;
  if (!busy_) busy_ = new TReportBusyForm(parent);
  busy_->showStep(text, std::move(onCancel));
}

void TReportUi::hideBusy() {
  // Deleted later: this may run inside the window's own Cancel.
  if (busy_) {
    busy_->hide();
    busy_->deleteLater();
  }
  busy_ = nullptr;
}

QMessageBox::Icon reportBoxIcon(int type) {
  switch (type & 0xF0) {
    case 0x10: return QMessageBox::Critical;
    case 0x20: return QMessageBox::Question;
    case 0x30: return QMessageBox::Warning;
    case 0x40: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

QMessageBox::StandardButtons reportBoxButtons(int type) {
  // Only a low nibble of 1 adds Cancel. For example, 17 (0x11) gives a Critical icon with OK and
  // Cancel.
  return (type & 0x0F) == 1 ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::StandardButtons(QMessageBox::Ok);
}

// Any button other than Cancel counts as OK.
int reportBoxResult(QMessageBox::StandardButton clicked) { return clicked == QMessageBox::Cancel ? 2 : 1; }

int TQtReportUi::messageBox(QWidget* parent, const QString& text, const QString& caption, int type) {
  QMessageBox box(reportBoxIcon(type), caption, text, reportBoxButtons(type), parent);
  return reportBoxResult(QMessageBox::StandardButton(box.exec()));
}

void TQtReportUi::showMessage(QWidget* parent, const QString& text) {
  QMessageBox box(parent);
  box.setWindowTitle(QApplication::applicationDisplayName());
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

void TQtReportUi::preview(QWidget* parent, const QString& pdfPath) {
  TReportPreviewForm form(parent);
  // A file that does not load as a PDF with at least one page shows no dialog at all.
  if (form.load(pdfPath)) form.exec();
}
