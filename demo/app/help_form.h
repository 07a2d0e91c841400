// The guide window: stands beside the main window, above it, and tells a
// first-time user what the demo just did and what to do next.
#pragma once
#include <QStringList>
#include <QWidget>

class QTextEdit;

class THelpForm : public QWidget {
  Q_OBJECT

 public:
  explicit THelpForm(QWidget* owner);

  QTextEdit* content = nullptr;

  // The guide's lines as shown.
  QStringList lines() const;

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose: only hides
};
