// The Contract tab: the contracts one at a time in table order, with their
// buyer and product chosen through the selection dialogs.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/buyer_select_form.h"
#include "app/delivery_date.h"
#include "app/demo_database.h"
#include "app/product_select_form.h"
#include "app/prompter.h"
#include "app/form_controls.h"
#include "app/live_record.h"
#include "app/string_grid.h"
#include "app/varnel_form.h"
#include "varnel/query.h"

// Builds the Contract tab's controls on TabSheet3 and wires each button to its click handler.
void TVarnelForm::buildContractTab() {
  QWidget* page = TabSheet3;
  c_first = makeButton(page, "c_first", "&First", {282, 6, 58, 23});
  c_previous = makeButton(page, "c_previous", "&Previous", {342, 6, 58, 23});
  c_next = makeButton(page, "c_next", "&Next", {402, 6, 58, 23});
  c_last = makeButton(page, "c_last", "Last", {462, 6, 58, 23});

  GroupBox2 = makeGroup(page, "GroupBox2", "Contract Information", {8, 34, 511, 186});
  QWidget* g = GroupBox2;
  makeLabel(g, "Contract No:", {12, 24, 166, 16});
  c_no = makeShownEdit(g, "c_no", {180, 20, 120, 21});
  // c_updateClick reads only the date, quantity and price boxes, so a number typed here is not
  // stored.
  c_no->setReadOnly(false);
  makeLabel(g, "Delivery Date (DD/MM/YYYY):", {12, 50, 166, 16});
  c_dd = makeEdit(g, "c_dd", {180, 46, 30, 21});
  makeLabel(g, "/", {213, 50, 6, 16});
  c_mm = makeEdit(g, "c_mm", {222, 46, 30, 21});
  makeLabel(g, "/", {255, 50, 6, 16});
  c_yy = makeEdit(g, "c_yy", {264, 46, 48, 21});
  // This is the starting date shown before any contract; showCurrentContract replaces it or clears
  // it.
  c_dd->setText(tr("11"));
  c_mm->setText(tr("12"));
  c_yy->setText(tr("2000"));
  makeLabel(g, "Quantity:", {12, 76, 166, 16});
  c_quantity = makeEdit(g, "c_quantity", {180, 72, 120, 21}, 80);
  makeLabel(g, "Price:", {12, 102, 166, 16});
  c_price = makeEdit(g, "c_price", {180, 98, 120, 21}, 80);
  makeLabel(g, "Product Name:", {12, 128, 166, 16});
  c_pn = makeShownEdit(g, "c_pn", {180, 124, 220, 21});
  c_product = makeButton(g, "c_product", "Select Product", {406, 123, 98, 23});
  makeLabel(g, "Buyer Name:", {12, 154, 166, 16});
  c_sn = makeShownEdit(g, "c_sn", {180, 150, 220, 21});
  c_buyer = makeButton(g, "c_buyer", "Select Buyer", {406, 149, 98, 23});

  c_print = makeButton(page, "c_print", "&Print", {8, 232, 96, 25});
  c_insert = makeButton(page, "c_insert", "&Insert", {111, 232, 96, 25});
  c_update = makeButton(page, "c_update", "&Update", {214, 232, 96, 25});
  c_delete = makeButton(page, "c_delete", "&Delete", {317, 232, 96, 25});
  c_deleteAll = makeButton(page, "c_deleteAll", "&Delete All", {420, 232, 99, 25});

  connect(c_first, &QPushButton::clicked, this, &TVarnelForm::c_firstClick);
  connect(c_previous, &QPushButton::clicked, this, &TVarnelForm::c_previousClick);
  connect(c_next, &QPushButton::clicked, this, &TVarnelForm::c_nextClick);
  connect(c_last, &QPushButton::clicked, this, &TVarnelForm::c_lastClick);
  connect(c_product, &QPushButton::clicked, this, &TVarnelForm::c_productClick);
  connect(c_buyer, &QPushButton::clicked, this, &TVarnelForm::c_buyerClick);
  connect(c_print, &QPushButton::clicked, this, &TVarnelForm::c_printClick);
  connect(c_insert, &QPushButton::clicked, this, &TVarnelForm::c_insertClick);
  connect(c_update, &QPushButton::clicked, this, &TVarnelForm::c_updateClick);
  connect(c_delete, &QPushButton::clicked, this, &TVarnelForm::c_deleteClick);
  connect(c_deleteAll, &QPushButton::clicked, this, &TVarnelForm::c_deleteAllClick);
}

void TVarnelForm::prepareContractView() {
  // Only contracts with a price of at least 90000 and a quantity of at least 500 are selected
  // here; showContractTab and refreshContracts select again with no query.
  varnel::dbQuery query("c_price >=90000 and c_quantity >= 500");
  contractCursor.select(query);
}

void TVarnelForm::showContractTab() {
  // Each select returns its row count; with zero buyers the user is sent to page 0 and the
  // contracts are never read.
  if (buyerCursor.select() == 0) {
    redirect(0, tr("Before insert contract, you must insert some Buyers first."));
    return;
  }
  if (productCursor.select() == 0) {
    p_StringGrid->setRowCount(1);
    redirect(1, tr("Before insert contract, you must insert some products first."));
    return;
  }
  // The status shows the count that select returned, before the first record is displayed.
  const uint32_t count = contractCursor.select();
  showCurrentContract();
  setStatus(tr("Total Contract records: %1").arg(count));
  clearGuide();
  addGuideLine(QStringLiteral(
      "In the Contract Tab, you can see all the contracts.  Initially, there is no contract record."));
  addGuideLine(QString());
  addGuideLine(tr("Now, you can click the Insert button to insert some contract records."));
}

void TVarnelForm::showCurrentContract() {
  QLineEdit* const boxes[] = {c_no, c_dd, c_mm, c_yy, c_quantity, c_price};
  // Oid 0 means that the selection is empty or the cursor has no current record.
  const bool shown = contractCursor.getOid() != 0;
  if (!shown) {
    for (QLineEdit* box : boxes) {
      box->clear();
      box->setEnabled(false);
    }
    // Print, Insert, Update, Delete and Delete All stay enabled; Print, Update and Delete return
    // early on oid 0 themselves.
    for (QPushButton* b : {c_first, c_previous, c_last, c_next, c_product, c_buyer}) b->setEnabled(false);
    return;
  }
  const rContract& contract = *contractCursor;
  c_no->setText(QString::number(contract.c_id));
  int day = 0, month = 0, year = 0;
  // deliveryParts fails for the stamp -1. For example, a stamp made from 31/2/2001 shows as
  // 3/3/2001.
  if (deliveryParts(contract.c_delivery.stamp, day, month, year)) {
    c_dd->setText(QString::number(day));
    c_mm->setText(QString::number(month));
    c_yy->setText(QString::number(year));
  } else {
    // No date: the boxes stay empty until one is typed.
    c_dd->clear();
    c_mm->clear();
    c_yy->clear();
  }
  c_quantity->setText(QString::number(contract.c_quantity));
  c_price->setText(QString::number(contract.c_price));
  const dbReference<rProduct> product = contract.product;
  const dbReference<rBuyer> buyer = contract.buyer;
  c_pn->setText(liveText(productCursor, product, [](const rProduct& p) { return p.p_name; }));
  // A contract without a product keeps the earlier selection, so an Update then writes that
  // product instead of an empty reference.
  if (product.getOid() != 0) selectedProduct = product;
  c_sn->setText(liveText(buyerCursor, buyer, [](const rBuyer& b) { return b.b_name; }));
  if (buyer.getOid() != 0) selectedBuyer = buyer;
  for (QLineEdit* box : boxes) box->setEnabled(true);
  c_product->setEnabled(true);
  c_buyer->setEnabled(true);
  // With a single contract both flags are true, and all four navigation buttons are disabled.
  const bool atFirst = contractCursor.isFirst();
  const bool atLast = contractCursor.isLast();
  c_first->setEnabled(!atFirst);
  c_previous->setEnabled(!atFirst);
  c_last->setEnabled(!atLast);
  c_next->setEnabled(!atLast);
}

void TVarnelForm::refreshContracts() {
  // The watch is taken before the select so that a read error counts; showCurrentContract still
  // runs, so the boxes match what the cursor holds.
  const engineErrorWatch watch;
  const uint32_t count = contractCursor.select();
  showCurrentContract();
  // failedOperation rolls back and shows the engine's message, and the status then gives no count.
  if (failedOperation(watch)) {
    setStatus(tr("Contract records could not be read."));
  } else {
    setStatus(tr("Total Contract records: %1").arg(count));
  }
}

void TVarnelForm::c_firstClick() {
  contractCursor.first();
  showCurrentContract();
}

void TVarnelForm::c_previousClick() {
  contractCursor.prev();
  showCurrentContract();
}

void TVarnelForm::c_nextClick() {
  contractCursor.next();
  showCurrentContract();
}

void TVarnelForm::c_lastClick() {
  contractCursor.last();
  showCurrentContract();
}

void TVarnelForm::c_updateClick() {
  if (contractCursor.getOid() == 0) return;
  // The id is kept because contractCursor is selected again after the write.
  const varnel::oid_t id = contractCursor.getOid();
  // Every box is read before the write lock is taken, so a text that is no
  // number changes nothing.
  int values[5] = {};
  // The order fixes the indexes used below: 0 day, 1 month, 2 year, 3 quantity, 4 price.
  QLineEdit* const boxes[] = {c_dd, c_mm, c_yy, c_quantity, c_price};
  for (int i = 0; i < 5; i++) {
    bool ok = false;
    // For example, the text "12a" stops here with its message, before anything is locked or
    // written.
    values[i] = toInteger(boxes[i]->text(), &ok);
    if (!ok) {
      prompter().message(this, integerConversionError(boxes[i]->text()), windowTitle());
      return;
    }
  }
  const engineErrorWatch watch;
  {
    // The update cursor lives only in this block, so it is gone before contractCursor is selected
    // again.
    varnel::varnelCursor<rContract> updateCursor(varnel::dbCursorForUpdate);
    updateCursor.positionAt(dbReference<rContract>(id));
    updateCursor.fetch();
    // When positioning or fetch failed, the rollback and the message happen and the method
    // returns.
    if (watch.failed()) return void(failedOperation(watch));
    // Out-of-range parts are normalised, so 31/2/2001 is stored as 3 March 2001; a moment that
    // does not fit gives -1, which later shows as empty date boxes.
    updateCursor->c_delivery.stamp = deliveryStamp(values[0], values[1], values[2]);
    updateCursor->c_quantity = values[3];
    updateCursor->c_price = static_cast<int64_t>(values[4]);
    // The buyer and product come from the selection state, not from the name boxes.
    updateCursor->buyer = selectedBuyer;
    updateCursor->product = selectedProduct;
    updateCursor.update();
    // The commit happens only when no step failed; otherwise the failedOperation below rolls back.
    if (!watch.failed()) database.commit();
  }
  const bool failed = failedOperation(watch);
  // The selection is made again and walked to the same id so the updated contract stays current;
  // when it is not found, no fetch happens.
  contractCursor.select();
  if (locateRecord(contractCursor, id)) contractCursor.fetch();
  if (!failed) prompter().message(this, tr("Update successfully"), windowTitle());
}

void TVarnelForm::c_deleteClick() {
  if (contractCursor.getOid() == 0) return;
  const engineErrorWatch watch;
  {
    varnel::varnelCursor<rContract> updateCursor(varnel::dbCursorForUpdate);
    updateCursor.positionAt(contractCursor.currentReference());
    // Each step runs only when none before it failed.
    if (!watch.failed()) updateCursor.remove();
    if (!watch.failed()) database.commit();
  }
  failedOperation(watch);
  // After a delete, the first contract of the new selection is shown.
  refreshContracts();
}

void TVarnelForm::c_deleteAllClick() {
  // The wait cursor also covers the confirmation and is restored on both branches.
  setCursor(Qt::WaitCursor);
  if (prompter().confirm(this, tr("Delete all contracts?"))) {
    const engineErrorWatch watch;
    {
      varnel::varnelCursor<rContract> contracts(varnel::dbCursorForUpdate);
      // removeSelected runs only on a non-empty selection.
      if (contracts.select() > 0 && !watch.failed()) contracts.removeSelected();
      if (!watch.failed()) database.commit();
    }
    if (!failedOperation(watch)) {
      prompter().message(this, tr("All contracts have been deleted successfully."), windowTitle());
    }
  }
  // The view is refreshed even when the user declined.
  refreshContracts();
  setCursor(Qt::ArrowCursor);
}

void TVarnelForm::c_buyerClick() {
  TBuyerSelectForm dialog(this);
  // The dialog opens on the current choice.
  dialog.preselect(selectedBuyer);
  prompter().runModal(&dialog);
  // Oid 0 means the dialog closed without a choice, and the earlier buyer and its name are kept.
  if (dialog.chosenRecord.getOid() != 0) {
    selectedBuyer = dialog.chosenRecord;
    c_sn->setText(liveText(buyerCursor, selectedBuyer, [](const rBuyer& b) { return b.b_name; }));
  }
}

void TVarnelForm::c_productClick() {
  TProductSelectForm dialog(this);
  dialog.preselect(selectedProduct);
  prompter().runModal(&dialog);
  // The same rule applies as for buyers: with no choice, the earlier product stays.
  if (dialog.chosenRecord.getOid() != 0) {
    selectedProduct = dialog.chosenRecord;
    c_pn->setText(liveText(productCursor, selectedProduct, [](const rProduct& p) { return p.p_name; }));
  }
}
