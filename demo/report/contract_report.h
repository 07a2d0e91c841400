#pragma once
// The contract report behind the Contract tab's Print button: the six values
// of the current contract written into contract.xls in the working
// directory, previewed, and saved.
#include <QLocale>
#include <QString>
#include <QtGlobal>

#include "varnel_excel.h"

class QWidget;
class TReportUi;

struct TContractReportValues {
  qint32 id = 0;              // c_id
  qint64 deliveryStamp = -1;  // c_delivery.stamp, seconds since the epoch
  qint32 quantity = 0;        // c_quantity
  qint64 price = 0;           // c_price
  QString productName;        // p_name of the product; empty without one
  QString buyerName;          // b_name of the buyer; empty without one
};

// The workbook the report fills: contract.xls in the working directory.
QString contractWorkbookPath();

// The delivery date as the report writes it: the stamp's local date in the
// locale's short date format.
QString reportDateText(qint64 stamp, const QLocale& locale = QLocale::system());

// Puts a copy of the workbook template at `workbook` when nothing is there
// yet (never over a file of the user's); false when that copy fails.
bool provideContractWorkbook(const QString& workbook, const TReportOptions& options = {});

// Opens the workbook (copying the template into a working folder that has
// none), writes the values, shows the preview and saves. When
// the office or the workbook cannot be opened, tells the user so through ui
// and returns false. While the office works, ui shows a busy window whose
// Cancel ends it at once; the report then returns false without a message.
// True once the report has been made (the caller then updates the guide window).
bool printContractReport(const TContractReportValues& values, QWidget* parent, TReportUi& ui,
                         const TReportOptions& options = {});

// True while a report runs (its waits run the event loop, so other code can
// be called meanwhile); cancelContractReport ends its helper at once, as the
// busy window's Cancel does.
bool contractReportRunning();
void cancelContractReport();
