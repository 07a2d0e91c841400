// The Contract page's printed report: what it hands to the report, and the
// report made and previewed through the demo's prompter.
#pragma once
#include "app/seekable_cursor.h"
#include "model/schema.h"

class QWidget;
struct TContractReportValues;
struct TReportOptions;

// The six values of the contract under `contracts`; a buyer or product that
// is not a live record gives the empty name (read through `buyers` and
// `products`).
TContractReportValues currentContractReportValues(seekableCursor<rContract>& contracts,
                                                  seekableCursor<rBuyer>& buyers,
                                                  seekableCursor<rProduct>& products);

// How the report reaches the office (defaults; tests point it elsewhere).
TReportOptions& demoReportOptions();

// The report of the contract under `contracts`, made and previewed; false
// when none was shown. A build without the report says so instead.
bool printDemoContract(QWidget* parent, seekableCursor<rContract>& contracts, seekableCursor<rBuyer>& buyers,
                       seekableCursor<rProduct>& products);

// Ends the report being made, if any, as its busy window's Cancel does.
void cancelDemoReport();
