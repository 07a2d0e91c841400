#pragma once
// The spreadsheet behind the contract report: a workbook opened in the
// office through our helper program, cells written into its first sheet, a
// print preview, a save. Constructing connects and opens the workbook
// (telling the user when the workbook cannot be opened); destroying closes it
// and ends the office.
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
  // Time limits in milliseconds: starting the office, each step, ending it.
  int startTimeoutMs = 120000;
  int stepTimeoutMs = 60000;
  int quitTimeoutMs = 30000;
};

class TVarnelExcel {
 public:
  TVarnelExcel(const QString& fileName, TReportUi& ui, QWidget* parent, const TReportOptions& options = {});
  TVarnelExcel(const TVarnelExcel&) = delete;
  TVarnelExcel& operator=(const TVarnelExcel&) = delete;
  ~TVarnelExcel();

  bool connected() const { return connected_; }
  bool workbookOpen() const { return workbookOpen_; }

  // Row and column count from 1 on the first sheet. Integers and floating
  // point values become numbers, anything else text.
  bool setCell(int row, int column, const QVariant& value);
  // Shows the workbook's first sheet as it would print; returns when the user closes it.
  bool preview();
  bool save();

 private:
  void connect();
  void openWorkbook();

  QString fileName_;
  TReportUi& ui_;
  QWidget* parent_;
  TReportOptions options_;
  std::unique_ptr<TReportHelperProcess> helper_;
  bool connected_ = false;
  bool workbookOpen_ = false;
};
