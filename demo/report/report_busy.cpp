/*
 * Builds the busy window: a label, an endless progress bar and a Cancel button wired to reject.
 * Each showStep replaces the text and the cancel callback and enables Cancel again; reject
 * disables Cancel and runs the stored callback.
 */
#include "report_busy.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

TReportBusyForm::TReportBusyForm(QWidget* parent)
    : QDialog(parent), text_(new QLabel(this)), cancel_(new QPushButton(tr("Cancel"), this)) {
  setObjectName("TReportBusyForm");
  setWindowTitle(tr("Contract report"));
  // Modal without a loop of its own: the report's waits run the event loop.
  setWindowModality(Qt::ApplicationModal);
  text_->setObjectName("r_busyText");
  cancel_->setObjectName("r_busyCancel");
  auto* bar = new QProgressBar(this);
  bar->setObjectName("r_busyBar");
  // A range of 0 to 0 makes the bar an endless busy indicator.
  bar->setRange(0, 0);
  bar->setTextVisible(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(bar);
  layout->addLayout(buttons);
  setMinimumWidth(320);
  connect(cancel_, &QPushButton::clicked, this, &TReportBusyForm::reject);
}

void TReportBusyForm::showStep(const QString& text, std::function<void()> onCancel) {
  text_->setText(text);
  onCancel_ = std::move(onCancel);
  cancel_->setEnabled(true);
  if (!isVisible()) show();
}

QString TReportBusyForm::text() const { return text_->text(); }

void TReportBusyForm::reject() {
  // The window stays until the report has stopped; Cancel only asks once.
  cancel_->setEnabled(false);
  text_->setText(tr("Cancelling…"));
  // The callback is moved out and cleared before it runs, so a second reject, even one from inside
  // the callback, calls nothing.
  if (auto cancel = std::move(onCancel_)) {
    onCancel_ = nullptr;
    cancel();
  }
}
