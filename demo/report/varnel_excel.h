#pragma once
// The spreadsheet behind the contract report: a workbook opened in the
// office through our helper program, cells written into its first sheet, a
// print preview, a save. Constructing connects and opens the workbook
// (telling the user when the workbook cannot be opened); destroying closes it
// and ends the office.
#include <QCoreApplication>
#include <QString>
#include <QVariant>

#include <memory>

class QWidget;
class TReportHelperProcess;
class TReportUi;

struct TReportOptions {
  // The helper program; empty: the one beside this program, else the one built with it.
  QString helperPath;
  // The office's program folder; empty: the helper's default.
  QString officeDir;
  // The workbook copied into a working folder that has none; empty: the
  // installed one, else the one built with this program.
  QString templatePath;
  // Time limits in milliseconds: starting the office, each step, ending it.
  int startTimeoutMs = 120000;
  int stepTimeoutMs = 60000;
  int quitTimeoutMs = 30000;
};

class TVarnelExcel {
  Q_DECLARE_TR_FUNCTIONS(TVarnelExcel)

 public:
  TVarnelExcel(const QString& fileName, TReportUi& ui, QWidget* parent, const TReportOptions& options = {});
  TVarnelExcel(const TVarnelExcel&) = delete;
  TVarnelExcel& operator=(const TVarnelExcel&) = delete;
  ~TVarnelExcel();

  bool connected() const { return connected_; }
  bool workbookOpen() const { return workbookOpen_; }
  // The user cancelled while the office worked: the helper is gone and
  // every later step does nothing.
  bool cancelled() const;
  // Ends the helper at once (the busy window's Cancel).
  void cancel();
  // The innermost report in progress, or null.
  static TVarnelExcel* current();

  // Row and column count from 1 on the first sheet. Integers and floating
  // point values become numbers, anything else text.
  bool setCell(int row, int column, const QVariant& value);
  // Shows the workbook's first sheet as it would print; returns when the user closes it.
  bool preview();
  bool save();

 private:
  void startHelper();
  void openWorkbook();
  // Shows what the office is doing now, with Cancel and the busy cursor;
  // idle takes both away.
  void busy(const QString& text);
  void idle();

  QString fileName_;
  TReportUi& ui_;
  QWidget* parent_;
  TReportOptions options_;
  std::unique_ptr<TReportHelperProcess> helper_;
  bool connected_ = false;
  bool workbookOpen_ = false;
  bool busyShown_ = false;
  TVarnelExcel* outer_ = nullptr;
};
