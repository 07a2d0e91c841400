/*
 * Lays out the Query page with nested layouts and runs its four predefined queries. showQueryTab
 * checks that buyers, products and contracts exist and fills the buyer box from the buyer cursor.
 * The two '...' buttons pick a buyer or product through selection dialogs. Each list or answer
 * button reads its boxes, builds the matching query object and opens a query result window modally
 * over it. The guide text is rewritten around that call, so one guide describes the open list and
 * the next one the following step.
 */
#include "app/query_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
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

QueryPage::QueryPage(TDemoDatabase& database) : TDemoPage(database, "TabSheet4") {
  QWidget* page = this;
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(8, 6, 8, 6);
  pageLayout->setSpacing(6);

  // The two names, each with its chooser and its query's button; the
  // names take what the window grows by.
  auto* names = new QGridLayout;
  // Rows 26 pixels apart, the boxes 21 high, as the form was drawn.
  names->setHorizontalSpacing(2);
  names->setVerticalSpacing(3);
  // A 23-pixel row minimum plus the 3-pixel spacing gives the 26-pixel pitch; 23 is also the fixed
  // height of the two list buttons in column 3.
  for (int row = 0; row < 2; row++) names->setRowMinimumHeight(row, 23);
  names->setColumnMinimumWidth(0, 140);
  names->setColumnStretch(1, 1);
  pageLayout->addLayout(names);
  q_buyer = makeShownEdit(page, "q_buyer", {});
  q_sButton = makeButton(page, "q_sButton", "...", {});
  q_ProductButton = makeButton(page, "q_ProductButton", "Product List", {});
  q_product = makeEdit(page, "q_product", {});
  q_product->setText(tr("Vinylon"));
  q_pButton = makeButton(page, "q_pButton", "...", {});
  q_BuyerButton = makeButton(page, "q_BuyerButton", "Buyer List", {});
  names->addWidget(makeLabel(page, "Buyer name:", {}, "Label10"), 0, 0);
  names->addWidget(q_buyer, 0, 1);
  names->addWidget(q_sButton, 0, 2);
  names->addWidget(q_ProductButton, 0, 3);
  names->addWidget(makeLabel(page, "Product name substring:", {}, "Label11"), 1, 0);
  names->addWidget(q_product, 1, 1);
  names->addWidget(q_pButton, 1, 2);
  names->addWidget(q_BuyerButton, 1, 3);
  names->setColumnMinimumWidth(3, 108);
  // 230 by 21 is the size that buildQueryTab gives these two boxes on the fixed-position Query
  // tab.
  for (QLineEdit* box : {q_buyer, q_product}) {
    box->setMinimumWidth(230);
    box->setFixedHeight(21);
  }
  for (QPushButton* b : {q_sButton, q_pButton}) b->setFixedSize(24, 21);
  for (QPushButton* b : {q_ProductButton, q_BuyerButton}) b->setFixedSize(100, 23);

  // A group of labelled boxes on the left, its button on the right.
  auto makeQueryGroup = [&](const char* name, const char* caption) {
    QGroupBox* group = makeGroup(page, name, caption, {});
    pageLayout->addWidget(group);
    // The row holds the labelled grid, then a stretch, then the answer button each caller appends,
    // so the button stays at the right edge however wide the group grows.
    auto* row = new QHBoxLayout(group);
    row->setContentsMargins(8, 2, 10, 12);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(2);
    grid->setVerticalSpacing(5);
    grid->setColumnMinimumWidth(0, 188);
    row->addLayout(grid);
    row->addStretch(1);
    return std::make_pair(group, grid);
  };
  // Packs a date or price box and its slashes left-aligned at 3-pixel spacing; the trailing
  // stretch keeps them from spreading across the grid cell.
  auto boxRow = [](std::initializer_list<QWidget*> widgets) {
    auto* r = new QHBoxLayout;
    r->setSpacing(3);
    for (QWidget* w : widgets) r->addWidget(w);
    r->addStretch(1);
    return r;
  };

  auto [expensive, dates] = makeQueryGroup("GroupBox3", "Expensive Product to be delivered in specified period");
  GroupBox3 = expensive;
  QWidget* g = GroupBox3;
  dates->addWidget(makeLabel(g, "Delivered after (DD/MM/YYYY): ", {}, "Label13"), 0, 0);
  dates->addWidget(makeLabel(g, "Delivered before (DD/MM/YYYY): ", {}, "Label14"), 1, 0);
  dates->addWidget(makeLabel(g, "Minimal contract price: ", {}, "Label15"), 2, 0);
  // The six date boxes run start day, month and year, then end day, month and year. i % 3 == 2
  // marks a year, so i = 2 (q_fy) and i = 5 (q_ty) are 48 wide and the other four are 30.
  QLineEdit** parts[] = {&q_fd, &q_fm, &q_fy, &q_td, &q_tm, &q_ty};
  const char* const partNames[] = {"q_fd", "q_fm", "q_fy", "q_td", "q_tm", "q_ty"};
  const char* const texts[] = {"1", "1", "2000", "31", "12", "2000"};
  for (int i = 0; i < 6; i++) {
    *parts[i] = makeEdit(g, partNames[i], {});
    (*parts[i])->setFixedSize(i % 3 == 2 ? 48 : 30, 21);
    (*parts[i])->setText(QString::fromLatin1(texts[i]));
  }
  dates->addLayout(boxRow({q_fd, makeLabel(g, "/", {}), q_fm, makeLabel(g, "/", {}), q_fy}), 0, 1);
  dates->addLayout(boxRow({q_td, makeLabel(g, "/", {}), q_tm, makeLabel(g, "/", {}), q_ty}), 1, 1);
  q_price = makeEdit(g, "q_price", {});
  q_price->setFixedSize(132, 21);
  q_price->setText(tr("800000"));
  dates->addLayout(boxRow({q_price}), 2, 1);
  q_expButton = makeButton(g, "q_expButton", "&Answer Expensive", {});
  q_expButton->setFixedSize(140, 25);
  // g->layout() is the QHBoxLayout that makeQueryGroup installed on the group, which is what makes
  // this cast hold.
  static_cast<QHBoxLayout*>(g->layout())->addWidget(q_expButton);

  auto [important, limits] = makeQueryGroup("GroupBox4", "Important contracts: ");
  GroupBox4 = important;
  g = GroupBox4;
  limits->addWidget(makeLabel(g, "Minimal contract price: ", {}, "Label20"), 0, 0);
  limits->addWidget(makeLabel(g, "Minimal contract quantity: ", {}, "Label21"), 1, 0);
  q_m_price = makeEdit(g, "q_m_price", {});
  q_m_price->setText(tr("900000"));
  q_m_quantity = makeEdit(g, "q_m_quantity", {});
  q_m_quantity->setText(tr("500"));
  for (QLineEdit* box : {q_m_price, q_m_quantity}) box->setFixedSize(132, 21);
  limits->addLayout(boxRow({q_m_price}), 0, 1);
  limits->addLayout(boxRow({q_m_quantity}), 1, 1);
  q_importantButton = makeButton(g, "q_importantButton", "Answer &Important", {});
  q_importantButton->setFixedSize(140, 25);
  static_cast<QHBoxLayout*>(g->layout())->addWidget(q_importantButton);
  pageLayout->addStretch(1);

  connect(q_sButton, &QPushButton::clicked, this, &QueryPage::q_sButtonClick);
  connect(q_pButton, &QPushButton::clicked, this, &QueryPage::q_pButtonClick);
  connect(q_ProductButton, &QPushButton::clicked, this, &QueryPage::q_ProductButtonClick);
  connect(q_BuyerButton, &QPushButton::clicked, this, &QueryPage::q_buyerButtonClick);
  connect(q_expButton, &QPushButton::clicked, this, &QueryPage::q_expButtonClick);
  connect(q_importantButton, &QPushButton::clicked, this, &QueryPage::q_importantButtonClick);
}

void QueryPage::showQueryTab() {
  // Buyers, products and contracts are counted in that order. The first empty one decides the
  // redirect, with page index 0, 1 or 2 and its message, and the later ones are then not counted
  // at all.
  if (buyerCursor.select() == 0) {
    redirect(0, tr("Before any query, you must insert some Buyers first."));
    return;
  }
  if (productCursor.select() == 0) {
    redirect(1, tr("Before any query, you must insert some products first."));
    return;
  }
  if (contractCursor.select() == 0) {
    redirect(2, tr("Before any query, you must insert some contracts first."));
    return;
  }
  // After selecting every buyer the cursor stands on one, so selectedBuyer and the box text start
  // out naming the same record. q_ProductButtonClick queries through selectedBuyer, not through
  // the box, and a later pick through q_sButton replaces both together.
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

void QueryPage::q_sButtonClick() {
  TBuyerSelectForm dialog(window());
  // An oid of 0 means no buyer has been chosen yet, and the dialog then opens with no
  // preselection.
  if (selectedBuyer.getOid() != 0) dialog.preselect(selectedBuyer);
  prompter().runModal(&dialog);
  // A dialog closed without a choice leaves chosenRecord at oid 0, so the earlier buyer and the
  // box text stay as they were.
  if (dialog.chosenRecord.getOid() == 0) return;
  selectedBuyer = dialog.chosenRecord;
  // liveText reads the name for the chosen reference through buyerCursor rather than taking it
  // from the dialog.
  q_buyer->setText(liveText(buyerCursor, selectedBuyer, [](const rBuyer& b) { return b.b_name; }));
}

void QueryPage::q_pButtonClick() {
  TProductSelectForm dialog(window());
  // selectedProduct feeds only this preselection and the box text. The substring query searches
  // whatever q_product holds, so typed text works with no product ever chosen.
  if (selectedProduct.getOid() != 0) dialog.preselect(selectedProduct);
  prompter().runModal(&dialog);
  if (dialog.chosenRecord.getOid() == 0) return;
  selectedProduct = dialog.chosenRecord;
  q_product->setText(liveText(productCursor, selectedProduct, [](const rProduct& p) { return p.p_name; }));
}

void QueryPage::q_ProductButtonClick() {
  if (q_buyer->text().isEmpty()) {
    prompter().message(window(), tr("You must specify the Buyer first."), window()->windowTitle());
    return;
  }
  // A buyer deleted since it was chosen names nobody: its products are
  // none (nothing is read through the dead reference).
  const bool live = standOnLive(buyerCursor, selectedBuyer);
  // Only an empty box stopped the click; the query is built from selectedBuyer. It compares buyer
  // names, not references, so every buyer with this name contributes products. q.name, the copy
  // cut to the buffer size, is the text that the window's status line quotes.
  productsOfBuyerQuery q(live ? buyerCursor->b_name : "");
  {
    // The window runs the query in its constructor, so q is complete by now; q is declared outside
    // this block and is destroyed after result. The guide is written before runModal so it speaks
    // of the open list, and it is replaced when the list closes.
    TQueryResultForm result(window(), q.query, QString::fromUtf8(q.name), productsOfBuyer);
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

void QueryPage::q_buyerButtonClick() {
  if (q_product->text().isEmpty()) {
    prompter().message(window(), tr("You must specify some string of the product first."), window()->windowTitle());
    return;
  }
  // The typed text is searched, not selectedProduct. toStdString gives UTF-8, and 'Vinylon'
  // becomes the pattern '%Vinylon%', which matches the substring anywhere in a product name.
  productNameQuery q(q_product->text().toStdString());
  // buyersOfProducts gives one row for each contract of every matching product, each row with that
  // contract's buyer.
  TQueryResultForm result(window(), q.query, q_product->text(), buyersOfProducts);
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

void QueryPage::q_expButtonClick() {
  int parts[6] = {};
  QLineEdit* const boxes[] = {q_fd, q_fm, q_fy, q_td, q_tm, q_ty};
  // The boxes are converted from start day to end year, and the first refused one ends the click
  // with the conversion error for its own text. ' 31 ' passes as 31, while '3x' is refused and the
  // later boxes are not read.
  for (int i = 0; i < 6; i++) {
    bool ok = false;
    parts[i] = toInteger(boxes[i]->text(), &ok);
    if (!ok) {
      prompter().message(window(), integerConversionError(boxes[i]->text()), window()->windowTitle());
      return;
    }
  }
  const int32_t from = deliveryStamp(parts[0], parts[1], parts[2]);
  const int32_t till = deliveryStamp(parts[3], parts[4], parts[5]);
  int64_t price = 0;
  // Unlike the dates, the price only needs to start with a number: '800000' and '800000abc' both
  // give 800000, while 'abc' is refused with the price message.
  if (!scanInteger64(q_price->text().toUtf8().constData(), price)) {
    prompter().message(window(), tr("Bad Price Value"), window()->windowTitle());
    return;
  }
  // The dates shown are the stamps actually queried, as deliveryText renders them, not the raw box
  // texts.
  const QString description = tr(" dated from %1 to %2 and minimum price is %3")
                                  .arg(QString::fromStdString(deliveryText(from)),
                                       QString::fromStdString(deliveryText(till)), QString::number(price));
  // q is declared before result, so the from, till and price it binds outlive the window that ran
  // the query.
  expensiveContractsQuery q(from, till, price);
  TQueryResultForm result(window(), q.query, description, contractList);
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

void QueryPage::q_importantButtonClick() {
  int64_t price = 0;
  // Price is checked before quantity, so when both are bad only the price message shows and the
  // quantity box is never read.
  if (!scanInteger64(q_m_price->text().toUtf8().constData(), price)) {
    prompter().message(window(), tr("Bad Pirce value."), window()->windowTitle());
    return;
  }
  int32_t quantity = 0;
  if (!scanInteger32(q_m_quantity->text().toUtf8().constData(), quantity)) {
    prompter().message(window(), tr("Bad Quantity value."), window()->windowTitle());
    return;
  }
  // Quantity fills %1 and price fills %2, the reverse of the order they are read in.
  const QString description =
      tr(" with minimum quantity is %1 AND the minimun price is %2 order by price.").arg(quantity).arg(price);
  importantContractsQuery q(price, quantity);
  TQueryResultForm result(window(), q.query, description, contractList);
  clearGuide();
  addGuideLine(QStringLiteral(
      "All the important contracts are shown in the list.  Varnel filters the price and quantity of all the contracts "
      "and sorts them by the price.  Are you impressed by the performance of Memory Database System?"));
  addGuideLine(QString());
  addGuideLine(QString::fromLatin1(closeListLine));
  prompter().runModal(&result);
  clearGuide();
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
