/*
 * Builds the printed report of the contract under a cursor. demoReportUi adapts the report's
 * user-interface callbacks to the demo's prompter: message boxes, notices, a modal PDF preview,
 * and a non-modal busy window that is reused from step to step. currentContractReportValues copies
 * the current contract's fields and resolves its buyer and product names through the other two
 * cursors. printDemoContract gathers those values, then runs printContractReport with a UI object
 * on the stack and the shared options. Without VARNEL_DEMO_REPORT it only shows a notice and
 * returns false, and cancelDemoReport does nothing.
 */
#include "app/contract_print.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/live_record.h"
#include "app/prompter.h"

#ifdef VARNEL_DEMO_REPORT
#include "contract_report.h"
#include "report_busy.h"
#include "report_preview.h"
#include "report_ui.h"

namespace {

class demoReportUi : public TReportUi {
 public:
  int messageBox(QWidget* parent, const QString& text, const QString& caption, int type) override {
    // The report's box type is mapped to an icon and buttons, and the prompter's answer is mapped
    // back to the report's result code.
    return reportBoxResult(prompter().ask(parent, text, caption, reportBoxIcon(type), reportBoxButtons(type)));
  }
  void showMessage(QWidget* parent, const QString& text) override { prompter().message(parent, text, demoCaption()); }
  void preview(QWidget* parent, const QString& pdfPath) override {
    TReportPreviewForm form(parent);
    // The preview runs only when the PDF loads; otherwise nothing is shown.
    if (form.load(pdfPath)) prompter().runModal(&form);
  }
  // The busy window blocks no other window, so that the main window's close
  // box still arrives while the office works (the main window keeps its
  // pages disabled meanwhile); closing then asks to cancel the report.
  void showBusy(QWidget* parent, const QString& text, std::function<void()> onCancel) override {
    // A busy window that belongs to another parent is destroyed and made again under the parent
    // given now; the QPointer is null after the delete.
    if (busy_ && busy_->parentWidget() != parent) delete busy_;
    if (!busy_) {
      busy_ = new TReportBusyForm(parent);
      busy_->setWindowModality(Qt::NonModal);
    }
    busy_->showStep(text, std::move(onCancel));
  }
  void hideBusy() override {
    if (!busy_) return;
    busy_->hide();
    // The event loop deletes the form, while the pointer is cleared at once so the next showBusy
    // builds a new one.
    busy_->deleteLater();
    busy_ = nullptr;
  }
  // The QPointer is null once the form is gone, so this deletes only a busy window that is still
  // open.
  ~demoReportUi() override { delete busy_; }

 private:
  QPointer<TReportBusyForm> busy_;
};

}  // namespace

// A function-local static gives one options object for the whole program, made on first use, so
// changes made by callers carry over to later reports.
TReportOptions& demoReportOptions() {
  static TReportOptions options;
  return options;
}

TContractReportValues currentContractReportValues(seekableCursor<rContract>& contracts,
                                                  seekableCursor<rBuyer>& buyers,
                                                  seekableCursor<rProduct>& products) {
  TContractReportValues v;
  // Oid 0 means there is no current contract, and the values stay default-constructed.
  if (contracts.getOid() == 0) return v;
  const rContract& c = *contracts;
  v.id = c.c_id;
  v.deliveryStamp = c.c_delivery.stamp;
  v.quantity = c.c_quantity;
  v.price = c.c_price;
  const dbReference<rProduct> product = c.product;
  const dbReference<rBuyer> buyer = c.buyer;
  v.productName = liveText(products, product, [](const rProduct& p) { return p.p_name; });
  v.buyerName = liveText(buyers, buyer, [](const rBuyer& b) { return b.b_name; });
  return v;
}
#endif

bool printDemoContract(QWidget* parent, seekableCursor<rContract>& contracts, seekableCursor<rBuyer>& buyers,
                       seekableCursor<rProduct>& products) {
#ifdef VARNEL_DEMO_REPORT
  const TContractReportValues values = currentContractReportValues(contracts, buyers, products);
  // The UI object lives only for this call; its destructor removes a busy window that is left
  // over.
  demoReportUi ui;
  return printContractReport(values, parent, ui, demoReportOptions());
#else
  (void)contracts;
  (void)buyers;
  (void)products;
  prompter().message(parent,
                     QCoreApplication::translate("ContractPage",
                                                 "The report is not available: this demo was built without its "
                                                 "office kit."),
                     demoCaption());
  // False tells the caller that no report was shown.
  return false;
#endif
}

void cancelDemoReport() {
#ifdef VARNEL_DEMO_REPORT
  cancelContractReport();
#endif
}
