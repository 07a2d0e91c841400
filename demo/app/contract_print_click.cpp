// The Contract tab's Print button: the current contract into the
// spreadsheet report, its messages and preview through the demo's prompter.
#include <QLineEdit>

#include "app/contract_print.h"
#include "app/live_record.h"
#include "app/prompter.h"
#include "app/varnel_form.h"
#include "contract_report.h"
#include "report_preview.h"
#include "report_ui.h"

namespace {

class demoReportUi : public TReportUi {
 public:
  int messageBox(QWidget* parent, const QString& text, const QString& caption, int) override {
    prompter().message(parent, text, caption);
    return 1;
  }
  void showMessage(QWidget* parent, const QString& text) override {
    prompter().message(parent, text, QStringLiteral("Varnel Demo"));
  }
  void preview(QWidget* parent, const QString& pdfPath) override {
    TReportPreviewForm form(parent);
    if (form.load(pdfPath)) prompter().runModal(&form);
  }
};

}  // namespace

TReportOptions& demoReportOptions() {
  static TReportOptions options;
  return options;
}

TContractReportValues currentContractReportValues(TVarnelForm& form) {
  TContractReportValues v;
  if (form.contractCursor.getOid() == 0) return v;
  const rContract& c = *form.contractCursor;
  v.id = c.c_id;
  v.deliveryStamp = c.c_delivery.stamp;
  v.quantity = c.c_quantity;
  v.price = c.c_price;
  const dbReference<rProduct> product = c.product;
  const dbReference<rBuyer> buyer = c.buyer;
  v.productName = liveText(form.productCursor, product, [](const rProduct& p) { return p.p_name; });
  v.buyerName = liveText(form.buyerCursor, buyer, [](const rBuyer& b) { return b.b_name; });
  return v;
}

void TVarnelForm::c_printClick() {
  if (contractCursor.getOid() == 0) return;
  const TContractReportValues values = currentContractReportValues(*this);
  demoReportUi ui;
  if (!printContractReport(values, this, ui, demoReportOptions())) return;
  clearGuide();
  addGuideLine(QStringLiteral(
      "The appearance of the report can be changed by modifying the contract.xls file.  You can try it later."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "You can use Update, Delete, Delete All buttons to modify these data later.  Now, click the Query TAB to perform "
      "some queries on the database."));
}
