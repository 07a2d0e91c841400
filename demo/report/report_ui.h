#pragma once
// How the report speaks to the user. The demo passes its own seam (so its
// tests can answer); TQtReportUi is the plain Qt one.
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;
class TReportBusyForm;

class TReportUi {
 public:
  virtual ~TReportUi();
  // A message box with a caption and a type code: the low four bits pick the
  // buttons (0 OK, 1 OK and Cancel), the next four the icon (0x10 stop).
  // Returns 1 for OK, 2 for Cancel.
  virtual int messageBox(QWidget* parent, const QString& text, const QString& caption, int type) = 0;
  // A plain message dialog.
  virtual void showMessage(QWidget* parent, const QString& text) = 0;
  // Shows the report's PDF modally; returns when the user closes it.
  virtual void preview(QWidget* parent, const QString& pdfPath) = 0;

  // While the office works: says what is happening and offers Cancel, which
  // calls onCancel. Called again with each new step; hideBusy ends it. The
  // default shows a TReportBusyForm that blocks the other windows.
  virtual void showBusy(QWidget* parent, const QString& text, std::function<void()> onCancel);
  virtual void hideBusy();

 private:
  QPointer<TReportBusyForm> busy_;
};

// What a message box type code asks for, for any TReportUi that builds its
// own box: the icon, the buttons, and the code returned for the button
// clicked (1 OK, 2 Cancel).
QMessageBox::Icon reportBoxIcon(int type);
QMessageBox::StandardButtons reportBoxButtons(int type);
int reportBoxResult(QMessageBox::StandardButton clicked);

class TQtReportUi : public TReportUi {
 public:
  int messageBox(QWidget* parent, const QString& text, const QString& caption, int type) override;
  void showMessage(QWidget* parent, const QString& text) override;
  void preview(QWidget* parent, const QString& pdfPath) override;
};
