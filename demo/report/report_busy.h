#pragma once
// The small window shown while the office starts and fills the workbook: what
// is happening, a busy bar and Cancel. It blocks the other windows without
// blocking the event loop, so everything keeps painting.
#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

class TReportBusyForm : public QDialog {
  Q_OBJECT
 public:
  explicit TReportBusyForm(QWidget* parent = nullptr);

  // Shows the window (when hidden) with the text; Cancel, Escape and the
  // close box call onCancel once.
  void showStep(const QString& text, std::function<void()> onCancel);
  QString text() const;

 public Q_SLOTS:
  void reject() override;

 private:
  QLabel* text_;
  QPushButton* cancel_;
  std::function<void()> onCancel_;
};
