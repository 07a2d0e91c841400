// The Query tab: four predefined queries over the contracts, each listed in
// the query result window.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/buyer_select_form.h"
#include "app/delivery_date.h"
#include "app/form_controls.h"
#include "app/live_record.h"
#include "app/maker_info.h"
#include "app/product_select_form.h"
#include "app/prompter.h"
#include "app/query_builders.h"
#include "app/query_result_form.h"
#include "app/string_grid.h"
#include "app/varnel_form.h"

// Places the Query tab's controls on TabSheet4 at fixed rectangles (x, y, width, height). They
// carry the same object names, default texts and handlers that QueryPage's constructor gives its
// layout-managed copy.
void TVarnelForm::buildQueryTab() {
  QWidget* page = TabSheet4;
  // Each label sits 4 pixels below the top of its 21-high box (10 against 6, 36 against 32), and
  // each 23-high list button sits 1 pixel above it.
  makeLabel(page, "Buyer name:", {8, 10, 140, 16}, "Label10");
  q_buyer = makeShownEdit(page, "q_buyer", {150, 6, 230, 21});
  q_sButton = makeButton(page, "q_sButton", "...", {384, 6, 24, 21});
  q_ProductButton = makeButton(page, "q_ProductButton", "Product List", {416, 5, 100, 23});
  makeLabel(page, "Product name substring:", {8, 36, 140, 16}, "Label11");
  q_product = makeEdit(page, "q_product", {150, 32, 230, 21});
  q_product->setText(tr("Vinylon"));
  q_pButton = makeButton(page, "q_pButton", "...", {384, 32, 24, 21});
  q_BuyerButton = makeButton(page, "q_BuyerButton", "Buyer List", {416, 31, 100, 23});

  // The groups stack at y 62 and 176: 62 plus this group's height of 108 plus a 6-pixel gap gives
  // 176.
  GroupBox3 = makeGroup(page, "GroupBox3", "Expensive Product to be delivered in specified period", {8, 62, 511, 108});
  QWidget* g = GroupBox3;
  makeLabel(g, "Delivered after (DD/MM/YYYY): ", {10, 22, 188, 16}, "Label13");
  makeLabel(g, "Delivered before (DD/MM/YYYY): ", {10, 48, 188, 16}, "Label14");
  makeLabel(g, "Minimal contract price: ", {10, 74, 188, 16}, "Label15");
  QLineEdit** dates[] = {&q_fd, &q_fm, &q_fy, &q_td, &q_tm, &q_ty};
  const char* const names[] = {"q_fd", "q_fm", "q_fy", "q_td", "q_tm", "q_ty"};
  const char* const texts[] = {"1", "1", "2000", "31", "12", "2000"};
  // row picks start (0) or end (1), and part picks day, month or year. Boxes step 42 pixels right
  // from x 200 and 26 down from y 18, so i = 4 (q_tm) lands at (242, 44) and is 30 wide, while the
  // year boxes are 48 wide.
  for (int i = 0; i < 6; i++) {
    const int row = i / 3, part = i % 3;
    const int x = 200 + part * 42;
    *dates[i] = makeEdit(g, names[i], {x, 18 + row * 26, part == 2 ? 48 : 30, 21});
    (*dates[i])->setText(QString::fromLatin1(texts[i]));
    // Day and month are each followed by a slash 3 pixels past their 30-pixel box, at x 233 and
    // 275; the year gets none.
    if (part < 2) makeLabel(g, "/", {x + 33, 22 + row * 26, 6, 16});
  }
  q_price = makeEdit(g, "q_price", {200, 70, 132, 21});
  q_price->setText(tr("800000"));
  q_expButton = makeButton(g, "q_expButton", "&Answer Expensive", {360, 44, 140, 25});

  GroupBox4 = makeGroup(page, "GroupBox4", "Important contracts: ", {8, 176, 511, 80});
  g = GroupBox4;
  makeLabel(g, "Minimal contract price: ", {10, 22, 188, 16}, "Label20");
  makeLabel(g, "Minimal contract quantity: ", {10, 48, 188, 16}, "Label21");
  q_m_price = makeEdit(g, "q_m_price", {200, 18, 132, 21});
  q_m_price->setText(tr("900000"));
  q_m_quantity = makeEdit(g, "q_m_quantity", {200, 44, 132, 21});
  q_m_quantity->setText(tr("500"));
  q_importantButton = makeButton(g, "q_importantButton", "Answer &Important", {360, 30, 140, 25});

  connect(q_sButton, &QPushButton::clicked, this, &TVarnelForm::q_sButtonClick);
  connect(q_pButton, &QPushButton::clicked, this, &TVarnelForm::q_pButtonClick);
  connect(q_ProductButton, &QPushButton::clicked, this, &TVarnelForm::q_ProductButtonClick);
  connect(q_BuyerButton, &QPushButton::clicked, this, &TVarnelForm::q_buyerButtonClick);
  connect(q_expButton, &QPushButton::clicked, this, &TVarnelForm::q_expButtonClick);
  connect(q_importantButton, &QPushButton::clicked, this, &TVarnelForm::q_importantButtonClick);
}

void TVarnelForm::showQueryTab() {
  if (buyerCursor.select() == 0) {
    redirect(0, tr("Before any query, you must insert some Buyers first."));
    return;
  }
  if (productCursor.select() == 0) {
    // Before leaving for the products tab, the products grid is cut to a single row; the buyer and
    // contract branches leave their grids alone.
    p_StringGrid->setRowCount(1);
    redirect(1, tr("Before any query, you must insert some products first."));
    return;
  }
  if (contractCursor.select() == 0) {
    redirect(2, tr("Before any query, you must insert some contracts first."));
    return;
  }
  // The buyer cursor stands on a buyer after the select, so selectedBuyer and the box begin by
  // naming the same record, which the Product List query then reads through.
  selectedBuyer = buyerCursor.currentReference();
  q_buyer->setText(QString::fromUtf8(buyerCursor->b_name));
  setStatus(tr("Select the query."));
  clearGuide();
  addGuideLine(QStringLiteral(
      "In the Query Tab, you can see all the predefined queries in this demo.  Some initial values have been given to "
      "you.  For this demo, you can just use these values without typing any parameters.  You can change them to "
      "perform other queries later."));
  addGuideLine(QString());
  addGuideLine(tr("Now, you can click the [Product List] button to get the product list which the Buyer '") +
               q_buyer->text() + tr("' has bought."));
}

namespace {

const char* const closeListLine =
    "Now, You can click the X button in the right-top corner of the 'Query Result List' to close the list.";

}  // namespace

void TVarnelForm::q_sButtonClick() {
  // Unlike QueryPage, which parents its dialogs to window(), these dialogs and messages take the
  // form itself and use its windowTitle() as the caption.
  TBuyerSelectForm dialog(this);
  if (selectedBuyer.getOid() != 0) dialog.preselect(selectedBuyer);
  prompter().runModal(&dialog);
  // oid 0 means the dialog closed without a choice, and the earlier buyer and box text then stay.
  if (dialog.chosenRecord.getOid() == 0) return;
  selectedBuyer = dialog.chosenRecord;
  q_buyer->setText(liveText(buyerCursor, selectedBuyer, [](const rBuyer& b) { return b.b_name; }));
}

void TVarnelForm::q_pButtonClick() {
  TProductSelectForm dialog(this);
  if (selectedProduct.getOid() != 0) dialog.preselect(selectedProduct);
  prompter().runModal(&dialog);
  if (dialog.chosenRecord.getOid() == 0) return;
  selectedProduct = dialog.chosenRecord;
  // Only the preselection and the box text come from selectedProduct; the Buyer List query
  // searches the box text, whether typed or picked.
  q_product->setText(liveText(productCursor, selectedProduct, [](const rProduct& p) { return p.p_name; }));
}

void TVarnelForm::q_ProductButtonClick() {
  // An empty box stops the click, but the query is built from selectedBuyer, read afresh through
  // the cursor.
  if (q_buyer->text().isEmpty()) {
    prompter().message(this, tr("You must specify the Buyer first."), windowTitle());
    return;
  }
  // A buyer deleted since it was chosen names nobody: its products are
  // none (nothing is read through the dead reference).
  const bool live = standOnLive(buyerCursor, selectedBuyer);
  // The query compares names, so every buyer with this name contributes products. The status line
  // quotes q.name, the copy cut to the buffer size.
  productsOfBuyerQuery q(live ? buyerCursor->b_name : "");
  {
    // q lives outside the braces and is destroyed after result. The guide is written before
    // runModal so it talks about the open list, and it is replaced after the list closes.
    TQueryResultForm result(this, q.query, QString::fromUtf8(q.name), productsOfBuyer);
    clearGuide();
    addGuideLine(tr("Is the query performance fast?  All the products which is bought by '") +
                 q_buyer->text() + tr("' are shown in the list."));
    addGuideLine(QString());
    addGuideLine(QString::fromLatin1(closeListLine));
    prompter().runModal(&result);
    clearGuide();
    addGuideLine(tr("Okay, I have just demonstrated one simple query.  There are many queries in this demo."));
    addGuideLine(QString());
    addGuideLine(QStringLiteral(
        "The next query shows you how to search substring.  For example, in the edit box of the 'Product name "
        "substring', you can type the string 'Vinylon'.  The system will search all products which contain the "
        "substring 'Vinylon'. Now, you can click the [Buyer List] button to get a list of Buyer who have bought the "
        "products."));
  }
}

void TVarnelForm::q_buyerButtonClick() {
  if (q_product->text().isEmpty()) {
    prompter().message(this, tr("You must specify some string of the product first."), windowTitle());
    return;
  }
  // After a UTF-8 conversion, 'Vinylon' becomes '%Vinylon%'. One result row is shown for each
  // contract of every matching product.
  productNameQuery q(q_product->text().toStdString());
  TQueryResultForm result(this, q.query, q_product->text(), buyersOfProducts);
  clearGuide();
  addGuideLine(tr("All the Buyers which has bought the products with substring '") + q_product->text() +
               QStringLiteral("' are shown in the list.  The demo has searched for all contracts in memory and return "
                              "these result.  Is it fast?"));
  addGuideLine(QString());
  addGuideLine(QString::fromLatin1(closeListLine));
  prompter().runModal(&result);
  clearGuide();
  addGuideLine(QStringLiteral(
      "Okay, here is the more complicated query.  You can query all the contracts with a delivery date range and "
      "contract price.  Some initial value has been given to you.  You can change it or/and click [Answer "
      "Expensive] button."));
}

void TVarnelForm::q_expButtonClick() {
  int parts[6] = {};
  QLineEdit* const boxes[] = {q_fd, q_fm, q_fy, q_td, q_tm, q_ty};
  for (int i = 0; i < 6; i++) {
    bool ok = false;
    // Conversion runs from q_fd to q_ty and stops at the first refused box, which alone is
    // reported: with q_fm holding 'x', q_fy and the end date are never read.
    parts[i] = toInteger(boxes[i]->text(), &ok);
    if (!ok) {
      prompter().message(this, integerConversionError(boxes[i]->text()), windowTitle());
      return;
    }
  }
  const int32_t from = deliveryStamp(parts[0], parts[1], parts[2]);
  const int32_t till = deliveryStamp(parts[3], parts[4], parts[5]);
  int64_t price = 0;
  // The price is scanned rather than converted: a text that begins with digits, such as '800000
  // total', gives its leading number, 800000.
  if (!scanInteger64(q_price->text().toUtf8().constData(), price)) {
    prompter().message(this, tr("Bad Price Value"), windowTitle());
    return;
  }
  // deliveryText renders the stamps just computed, so the description shows the dates as queried
  // rather than as typed.
  const QString description = tr(" dated from %1 to %2 and minimum price is %3")
                                  .arg(QString::fromStdString(deliveryText(from)),
                                       QString::fromStdString(deliveryText(till)), QString::number(price));
  // Declared before result, q outlives the window that ran its query.
  expensiveContractsQuery q(from, till, price);
  TQueryResultForm result(this, q.query, description, contractList);
  clearGuide();
  addGuideLine(tr("All the contracts which is ") + description +
               QStringLiteral(" are shown in the list.  It involves JOIN with Buyer, Product and Contract and sorted by "
                              "the delivery data."));
  addGuideLine(QString());
  addGuideLine(QString::fromLatin1(closeListLine));
  prompter().runModal(&result);
  clearGuide();
  addGuideLine(tr("The final query lists all the important contracts with minimum quantity and price."));
  addGuideLine(QString());
  addGuideLine(tr("You can enter the number and then click the [Answer Important] button."));
}

void TVarnelForm::q_importantButtonClick() {
  int64_t price = 0;
  // Price comes before quantity, so a bad price ends the click before the quantity box is read.
  if (!scanInteger64(q_m_price->text().toUtf8().constData(), price)) {
    prompter().message(this, tr("Bad Pirce value."), windowTitle());
    return;
  }
  int32_t quantity = 0;
  if (!scanInteger32(q_m_quantity->text().toUtf8().constData(), quantity)) {
    prompter().message(this, tr("Bad Quantity value."), windowTitle());
    return;
  }
  // The description names quantity before price, the opposite of the order of the checks above.
  const QString description =
      tr(" with minimum quantity is %1 AND the minimun price is %2 order by price.").arg(quantity).arg(price);
  importantContractsQuery q(price, quantity);
  TQueryResultForm result(this, q.query, description, contractList);
  clearGuide();
  addGuideLine(QStringLiteral(
      "All the important contracts are shown in the list.  Varnel filters the price and quantity of all the contracts "
      "and sorts them by the price.  Are you impressed by the performance of Memory Database System?"));
  addGuideLine(QString());
  addGuideLine(QString::fromLatin1(closeListLine));
  prompter().runModal(&result);
  clearGuide();
  // The last guide appends the address from makerInfo::load() to the closing text.
  addGuideLine(QStringLiteral(
                   "This is all of the demo.  Is it fast by running the database in the memory?  This is only a demo "
                   "and many applications can also be developed using our Memory Database Engine.  If you want to get "
                   "more information on this product, you can send an email to ") +
               makerInfo::load().infoEmail + tr("."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "Now, you can try anything you like in the demo.  For example, you can go to the Contract Page to insert more "
      "contracts and back to perform query again.  Click the Exit Tab to quit after you have finished all."));
}
