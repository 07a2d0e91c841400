// The Contract tab's Print button and what it hands to the report.
#pragma once

class TVarnelForm;
struct TContractReportValues;
struct TReportOptions;

// The six values of the current contract; a buyer or product that is not a
// live record gives the empty name.
TContractReportValues currentContractReportValues(TVarnelForm& form);

// How the report reaches the office (defaults; tests point it elsewhere).
TReportOptions& demoReportOptions();

// Ends the report being made, if any, as its busy window's Cancel does.
void cancelDemoReport();
