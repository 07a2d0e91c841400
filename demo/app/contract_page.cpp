/*
 * Builds and drives the Contract tab, which shows one contract at a time from contractCursor in
 * edit boxes. The tab offers moves, buyer and product pickers, print, update, delete and delete
 * all. When the tab is shown, showContractTab first sends the user to the buyer or product page if
 * either table is empty, then selects all contracts. Each write uses a cursor of its own inside an
 * engineErrorWatch and commits only when the watch saw no failure; the contracts are then selected
 * again and the boxes refilled. selectedBuyer and selectedProduct carry the pickers' choices into
 * the next update.
 */
#include "app/contract_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/buyer_select_form.h"
#include "app/contract_print.h"
#include "app/delivery_date.h"
#include "app/demo_database.h"
#include "app/product_select_form.h"
#include "app/prompter.h"
#include "app/form_controls.h"
#include "app/live_record.h"
#include "varnel/query.h"

ContractPage::ContractPage(TDemoDatabase& database) : TDemoPage(database, "TabSheet3") {
  QWidget* page = this;
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(8, 6, 12, 6);
  pageLayout->setSpacing(5);

  // The moves stand at the top right, above the group.
  auto* moves = new QHBoxLayout;
  moves->setSpacing(2);
  moves->addStretch(1);
  c_first = makeButton(page, "c_first", "&First", {});
  c_previous = makeButton(page, "c_previous", "&Previous", {});
  c_next = makeButton(page, "c_next", "&Next", {});
  c_last = makeButton(page, "c_last", "Last", {});
  // The four move buttons share one fixed size and are pushed to the right by the stretch before
  // them.
  for (QPushButton* b : {c_first, c_previous, c_next, c_last}) {
    b->setFixedSize(58, 23);
    moves->addWidget(b);
  }
  pageLayout->addLayout(moves);

  GroupBox2 = makeGroup(page, "GroupBox2", "Contract Information", {});
  pageLayout->addWidget(GroupBox2);
  QWidget* g = GroupBox2;
  auto* fields = new QGridLayout(g);
  // Rows 26 pixels apart, the boxes 21 high, as the form was drawn.
  fields->setContentsMargins(10, 2, 6, 12);
  fields->setHorizontalSpacing(2);
  fields->setVerticalSpacing(3);
  fields->setColumnMinimumWidth(0, 166);
  for (int row = 0; row < 6; row++) fields->setRowMinimumHeight(row, 23);
  // Each row puts its caption in column 0 and a row of boxes in column 1.
  auto addRow = [&](int row, const char* caption, QLayout* boxes) {
    fields->addWidget(makeLabel(g, caption, {}), row, 0);
    fields->addLayout(boxes, row, 1);
  };
  auto boxRow = [](std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->setSpacing(3);
    for (QWidget* w : widgets) row->addWidget(w);
    return row;
  };
  c_no = makeShownEdit(g, "c_no", {});
  // c_no can be typed in, but c_updateClick never reads it, so the stored contract number does not
  // change.
  c_no->setReadOnly(false);
  c_no->setFixedWidth(120);
  QHBoxLayout* noRow = boxRow({c_no});
  noRow->addStretch(1);
  addRow(0, "Contract No:", noRow);
  c_dd = makeEdit(g, "c_dd", {});
  c_mm = makeEdit(g, "c_mm", {});
  c_yy = makeEdit(g, "c_yy", {});
  c_dd->setFixedWidth(30);
  c_mm->setFixedWidth(30);
  c_yy->setFixedWidth(48);
  QHBoxLayout* dateRow = boxRow({c_dd, makeLabel(g, "/", {}), c_mm, makeLabel(g, "/", {}), c_yy});
  dateRow->addStretch(1);
  addRow(1, "Delivery Date (DD/MM/YYYY):", dateRow);
  // These dates stay only until showCurrentContract runs, which fills or clears every date box.
  c_dd->setText(tr("11"));
  c_mm->setText(tr("12"));
  c_yy->setText(tr("2000"));
  c_quantity = makeEdit(g, "c_quantity", {}, 80);
  c_quantity->setFixedWidth(120);
  QHBoxLayout* quantityRow = boxRow({c_quantity});
  quantityRow->addStretch(1);
  addRow(2, "Quantity:", quantityRow);
  c_price = makeEdit(g, "c_price", {}, 80);
  c_price->setFixedWidth(120);
  QHBoxLayout* priceRow = boxRow({c_price});
  priceRow->addStretch(1);
  addRow(3, "Price:", priceRow);
  // The names take what the window grows by; their buttons stay beside.
  c_pn = makeShownEdit(g, "c_pn", {});
  c_product = makeButton(g, "c_product", "Select Product", {});
  c_sn = makeShownEdit(g, "c_sn", {});
  c_buyer = makeButton(g, "c_buyer", "Select Buyer", {});
  for (QLineEdit* name : {c_pn, c_sn}) name->setMinimumWidth(220);
  for (QLineEdit* box : {c_no, c_dd, c_mm, c_yy, c_quantity, c_price, c_pn, c_sn}) box->setFixedHeight(21);
  for (QPushButton* b : {c_product, c_buyer}) b->setFixedSize(98, 23);
  addRow(4, "Product Name:", boxRow({c_pn, c_product}));
  addRow(5, "Buyer Name:", boxRow({c_sn, c_buyer}));

  auto* actions = new QHBoxLayout;
  actions->setSpacing(7);
  c_print = makeButton(page, "c_print", "&Print", {});
  c_insert = makeButton(page, "c_insert", "&Insert", {});
  c_update = makeButton(page, "c_update", "&Update", {});
  c_delete = makeButton(page, "c_delete", "&Delete", {});
  c_deleteAll = makeButton(page, "c_deleteAll", "&Delete All", {});
  for (QPushButton* b : {c_print, c_insert, c_update, c_delete, c_deleteAll}) {
    b->setMinimumSize(96, 25);
    actions->addWidget(b);
  }
  pageLayout->addSpacing(6);
  pageLayout->addLayout(actions);
  pageLayout->addStretch(1);

  connect(c_first, &QPushButton::clicked, this, &ContractPage::c_firstClick);
  connect(c_previous, &QPushButton::clicked, this, &ContractPage::c_previousClick);
  connect(c_next, &QPushButton::clicked, this, &ContractPage::c_nextClick);
  connect(c_last, &QPushButton::clicked, this, &ContractPage::c_lastClick);
  connect(c_product, &QPushButton::clicked, this, &ContractPage::c_productClick);
  connect(c_buyer, &QPushButton::clicked, this, &ContractPage::c_buyerClick);
  connect(c_print, &QPushButton::clicked, this, &ContractPage::c_printClick);
  connect(c_insert, &QPushButton::clicked, this, &ContractPage::c_insertClick);
  connect(c_update, &QPushButton::clicked, this, &ContractPage::c_updateClick);
  connect(c_delete, &QPushButton::clicked, this, &ContractPage::c_deleteClick);
  connect(c_deleteAll, &QPushButton::clicked, this, &ContractPage::c_deleteAllClick);
}

void ContractPage::prepareContractView() {
  // This narrower selection is replaced by the full select in showContractTab.
  varnel::dbQuery query("c_price >=90000 and c_quantity >= 500");
  contractCursor.select(query);
}

void ContractPage::showContractTab() {
  // An empty buyer or product table sends the user to page 0 or 1, with a message naming what is
  // missing, and no contracts are selected.
  if (buyerCursor.select() == 0) {
    redirect(0, tr("Before insert contract, you must insert some Buyers first."));
    return;
  }
  if (productCursor.select() == 0) {
    redirect(1, tr("Before insert contract, you must insert some products first."));
    return;
  }
  const uint32_t count = contractCursor.select();
  showCurrentContract();
  setStatus(tr("Total Contract records: %1").arg(count));
  clearGuide();
  addGuideLine(QStringLiteral(
      "In the Contract Tab, you can see all the contracts.  Initially, there is no contract record."));
  addGuideLine(QString());
  addGuideLine(tr("Now, you can click the Insert button to insert some contract records."));
}

void ContractPage::showCurrentContract() {
  QLineEdit* const boxes[] = {c_no, c_dd, c_mm, c_yy, c_quantity, c_price};
  // An oid of 0 means the cursor is on no record, for example when the selection is empty.
  const bool shown = contractCursor.getOid() != 0;
  if (!shown) {
    for (QLineEdit* box : boxes) {
      box->clear();
      box->setEnabled(false);
    }
    // The move and picker buttons are turned off here; Update, Delete and Print check the oid
    // themselves.
    for (QPushButton* b : {c_first, c_previous, c_last, c_next, c_product, c_buyer}) b->setEnabled(false);
    return;
  }
  const rContract& contract = *contractCursor;
  c_no->setText(QString::number(contract.c_id));
  int day = 0, month = 0, year = 0;
  // deliveryParts splits the stamp into day, month and year, and returns false when it holds no
  // date.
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
  // liveText reads the name through productCursor for the referenced product.
  c_pn->setText(liveText(productCursor, product, [](const rProduct& p) { return p.p_name; }));
  // Only a non-null reference replaces selectedProduct; a contract without a product keeps the
  // earlier choice.
  if (product.getOid() != 0) selectedProduct = product;
  c_sn->setText(liveText(buyerCursor, buyer, [](const rBuyer& b) { return b.b_name; }));
  if (buyer.getOid() != 0) selectedBuyer = buyer;
  for (QLineEdit* box : boxes) box->setEnabled(true);
  c_product->setEnabled(true);
  c_buyer->setEnabled(true);
  // With a single contract, both isFirst and isLast hold, so all four moves are disabled.
  const bool atFirst = contractCursor.isFirst();
  const bool atLast = contractCursor.isLast();
  c_first->setEnabled(!atFirst);
  c_previous->setEnabled(!atFirst);
  c_last->setEnabled(!atLast);
  c_next->setEnabled(!atLast);
}

void ContractPage::refreshContracts() {
  const engineErrorWatch watch;
  const uint32_t count = contractCursor.select();
  showCurrentContract();
  // The status shows the count only when the select succeeded; otherwise it says the records could
  // not be read.
  if (failedOperation(watch)) {
    setStatus(tr("Contract records could not be read."));
  } else {
    setStatus(tr("Total Contract records: %1").arg(count));
  }
}

// The move buttons are disabled at either end, so these clicks never step past the selection.
void ContractPage::c_firstClick() {
  contractCursor.first();
  showCurrentContract();
}

void ContractPage::c_previousClick() {
  contractCursor.prev();
  showCurrentContract();
}

void ContractPage::c_nextClick() {
  contractCursor.next();
  showCurrentContract();
}

void ContractPage::c_lastClick() {
  contractCursor.last();
  showCurrentContract();
}

void ContractPage::c_updateClick() {
  if (contractCursor.getOid() == 0) return;
  // The oid is kept because contractCursor is selected again after the write.
  const varnel::oid_t id = contractCursor.getOid();
  // Every box is read before the write lock is taken, so a text that is no
  // number changes nothing.
  int values[5] = {};
  QLineEdit* const boxes[] = {c_dd, c_mm, c_yy, c_quantity, c_price};
  // The boxes are read in the order day, month, year, quantity, price; the first bad box is named
  // in the message and nothing is written.
  for (int i = 0; i < 5; i++) {
    bool ok = false;
    values[i] = toInteger(boxes[i]->text(), &ok);
    if (!ok) {
      prompter().message(window(), integerConversionError(boxes[i]->text()), window()->windowTitle());
      return;
    }
  }
  const engineErrorWatch watch;
  {
    // A separate update cursor is placed on the same oid; fetch loads the stored fields before
    // they are overwritten.
    varnel::varnelCursor<rContract> updateCursor(varnel::dbCursorForUpdate);
    updateCursor.positionAt(dbReference<rContract>(id));
    updateCursor.fetch();
    // A failure to position or fetch is reported, and the click returns without writing or
    // committing.
    if (watch.failed()) return void(failedOperation(watch));
    updateCursor->c_delivery.stamp = deliveryStamp(values[0], values[1], values[2]);
    updateCursor->c_quantity = values[3];
    // The price is widened to 64 bits, though toInteger limits it to the int range.
    updateCursor->c_price = static_cast<int64_t>(values[4]);
    // The buyer and product written are the page's current picks, not values read from the boxes.
    updateCursor->buyer = selectedBuyer;
    updateCursor->product = selectedProduct;
    updateCursor.update();
    // The commit runs only when no step failed; the update cursor ends with the block.
    if (!watch.failed()) database.commit();
  }
  const bool failed = failedOperation(watch);
  contractCursor.select();
  // The edited contract is found again after the select so it stays current; if it is gone, the
  // cursor stays where select left it.
  if (locateRecord(contractCursor, id)) contractCursor.fetch();
  // The success message appears only when the watch saw no failure.
  if (!failed) prompter().message(window(), tr("Update successfully"), window()->windowTitle());
}

void ContractPage::c_deleteClick() {
  if (contractCursor.getOid() == 0) return;
  const engineErrorWatch watch;
  {
    varnel::varnelCursor<rContract> updateCursor(varnel::dbCursorForUpdate);
    updateCursor.positionAt(contractCursor.currentReference());
    // Each step runs only if nothing before it failed, so a failed positioning neither removes nor
    // commits.
    if (!watch.failed()) updateCursor.remove();
    if (!watch.failed()) database.commit();
  }
  failedOperation(watch);
  // refreshContracts selects again and shows whichever record the new selection lands on.
  refreshContracts();
}

void ContractPage::c_deleteAllClick() {
  // The wait cursor covers both the confirmation and the deletion.
  window()->setCursor(Qt::WaitCursor);
  if (prompter().confirm(window(), tr("Delete all contracts?"))) {
    const engineErrorWatch watch;
    {
      varnel::varnelCursor<rContract> contracts(varnel::dbCursorForUpdate);
      // removeSelected runs only when the select found rows; an empty table still commits.
      if (contracts.select() > 0 && !watch.failed()) contracts.removeSelected();
      if (!watch.failed()) database.commit();
    }
    if (!failedOperation(watch)) {
      prompter().message(window(), tr("All contracts have been deleted successfully."), window()->windowTitle());
    }
  }
  // The page is refreshed even when the user declines.
  refreshContracts();
  window()->setCursor(Qt::ArrowCursor);
}

void ContractPage::c_buyerClick() {
  TBuyerSelectForm dialog(window());
  // chosenRecord starts as this buyer, so closing the dialog without a choice keeps selectedBuyer
  // as it was.
  dialog.preselect(selectedBuyer);
  prompter().runModal(&dialog);
  // Only a null result leaves the name box untouched.
  if (dialog.chosenRecord.getOid() != 0) {
    selectedBuyer = dialog.chosenRecord;
    c_sn->setText(liveText(buyerCursor, selectedBuyer, [](const rBuyer& b) { return b.b_name; }));
  }
}

void ContractPage::c_productClick() {
  TProductSelectForm dialog(window());
  // As with buyers, the current product is preselected and only a non-null result is applied.
  dialog.preselect(selectedProduct);
  prompter().runModal(&dialog);
  if (dialog.chosenRecord.getOid() != 0) {
    selectedProduct = dialog.chosenRecord;
    c_pn->setText(liveText(productCursor, selectedProduct, [](const rProduct& p) { return p.p_name; }));
  }
}

void ContractPage::c_printClick() {
  if (contractCursor.getOid() == 0) return;
  // printing is true exactly while printDemoContract runs, and busyChanged brackets the same span.
  printing = true;
  Q_EMIT busyChanged(true);
  // The report is made from the current contract, with its buyer and product read through their
  // cursors.
  const bool printed = printDemoContract(window(), contractCursor, buyerCursor, productCursor);
  Q_EMIT busyChanged(false);
  printing = false;
  if (printed) {
    clearGuide();
    addGuideLine(tr("The appearance of the report can be changed by modifying the contract.xls file.  You can try "
                    "it later."));
    addGuideLine(QString());
    addGuideLine(tr("You can use Update, Delete, Delete All buttons to modify these data later.  Now, click the "
                    "Query TAB to perform some queries on the database."));
  }
  // workEnded is emitted whether or not the report printed.
  Q_EMIT workEnded();
}

void ContractPage::cancelReport() { cancelDemoReport(); }
