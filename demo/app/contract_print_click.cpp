// The Contract tab's Print button: the current contract into the
// spreadsheet report, its messages and preview through the demo's prompter.
// A build without the report says so instead.
#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTabWidget>

#include "app/contract_print.h"
#include "app/live_record.h"
#include "app/prompter.h"
#include "app/varnel_form.h"

#ifdef VARNEL_DEMO_REPORT
#include "contract_report.h"
#include "report_busy.h"
#include "report_preview.h"
#include "report_ui.h"

namespace {

class demoReportUi : public TReportUi {
 public:
  int messageBox(QWidget* parent, const QString& text, const QString& caption, int type) override {
    return reportBoxResult(prompter().ask(parent, text, caption, reportBoxIcon(type), reportBoxButtons(type)));
  }
  void showMessage(QWidget* parent, const QString& text) override { prompter().message(parent, text, demoCaption()); }
  void preview(QWidget* parent, const QString& pdfPath) override {
    TReportPreviewForm form(parent);
    if (form.load(pdfPath)) prompter().runModal(&form);
  }
  // The busy window blocks no other window, so that the main window's close
  // box still arrives while the office works (the main window keeps its
  // pages disabled meanwhile); closing then asks to cancel the report.
  void showBusy(QWidget* parent, const QString& text, std::function<void()> onCancel) override {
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
    busy_->deleteLater();
    busy_ = nullptr;
  }
  ~demoReportUi() override { delete busy_; }

 private:
  QPointer<TReportBusyForm> busy_;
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
#endif

void TVarnelForm::c_printClick() {
  if (contractCursor.getOid() == 0) return;
#ifdef VARNEL_DEMO_REPORT
  const TContractReportValues values = currentContractReportValues(*this);
  bool printed = false;
  {
    demoReportUi ui;
    reportRunning = true;
    PageControl1->setEnabled(false);
    printed = printContractReport(values, this, ui, demoReportOptions());
    PageControl1->setEnabled(true);
    reportRunning = false;
  }
  // A close asked for while the report ran goes on now that it has ended.
  if (closeWhenIdle) {
    closeWhenIdle = false;
    close();
    return;
  }
  if (!printed) return;
  clearGuide();
  addGuideLine(tr("The appearance of the report can be changed by modifying the contract.xls file.  You can try it "
                  "later."));
  addGuideLine(QString());
  addGuideLine(tr("You can use Update, Delete, Delete All buttons to modify these data later.  Now, click the Query "
                  "TAB to perform some queries on the database."));
#else
  prompter().message(this, tr("The report is not available: this demo was built without its office kit."),
                     demoCaption());
#endif
}

void cancelDemoReport() {
#ifdef VARNEL_DEMO_REPORT
  cancelContractReport();
#endif
}
