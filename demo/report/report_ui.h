#pragma once
// How the report speaks to the user. The demo passes its own seam (so its
// tests can answer); TQtReportUi is the plain Qt one.
#include <QString>

class QWidget;

class TReportUi {
 public:
  virtual ~TReportUi() = default;
  // A message box with a caption and a type code: 17 is OK and Cancel with
  // the stop icon. Returns 1 for OK, 2 for Cancel.
  virtual int messageBox(QWidget* parent, const QString& text, const QString& caption, int type) = 0;
  // A plain message dialog.
  virtual void showMessage(QWidget* parent, const QString& text) = 0;
  // Shows the report's PDF modally; returns when the user closes it.
  virtual void preview(QWidget* parent, const QString& pdfPath) = 0;
};

class TQtReportUi : public TReportUi {
 public:
  int messageBox(QWidget* parent, const QString& text, const QString& caption, int type) override;
  void showMessage(QWidget* parent, const QString& text) override;
  void preview(QWidget* parent, const QString& pdfPath) override;
};
