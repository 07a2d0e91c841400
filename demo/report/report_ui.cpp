#include "report_ui.h"

#include "report_busy.h"
#include "report_preview.h"

#include <QApplication>
#include <QMessageBox>

TReportUi::~TReportUi() { delete busy_; }

void TReportUi::showBusy(QWidget* parent, const QString& text, std::function<void()> onCancel) {
  if (busy_ && busy_->parentWidget() != parent) delete busy_;
  if (!busy_) busy_ = new TReportBusyForm(parent);
  busy_->showStep(text, std::move(onCancel));
}

void TReportUi::hideBusy() {
  // Deleted, not hidden: a window hidden from inside its own Cancel would
  // otherwise outlive a parent that goes away with the report.
  if (busy_) {
    busy_->hide();
    busy_->deleteLater();
  }
  busy_ = nullptr;
}

int TQtReportUi::messageBox(QWidget* parent, const QString& text, const QString& caption, int type) {
  // The low nibble picks the buttons, the next one the icon.
  QMessageBox box(parent);
  box.setWindowTitle(caption);
  box.setText(text);
  switch (type & 0xF0) {
    case 0x10: box.setIcon(QMessageBox::Critical); break;
    case 0x20: box.setIcon(QMessageBox::Question); break;
    case 0x30: box.setIcon(QMessageBox::Warning); break;
    case 0x40: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  if ((type & 0x0F) == 1) {
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  return box.exec() == QMessageBox::Cancel ? 2 : 1;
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
  if (form.load(pdfPath)) form.exec();
}
