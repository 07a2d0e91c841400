// The Query tab: four predefined queries over the contracts, each listed in
// the query result window.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/form_controls.h"
#include "app/string_grid.h"
#include "app/varnel_form.h"

void TVarnelForm::buildQueryTab() {
  QWidget* page = TabSheet4;
  makeLabel(page, "Buyer name:", {8, 10, 140, 16}, "Label10");
  q_buyer = makeShownEdit(page, "q_buyer", {150, 6, 230, 21});
  q_sButton = makeButton(page, "q_sButton", "...", {384, 6, 24, 21});
  q_ProductButton = makeButton(page, "q_ProductButton", "Product List", {416, 5, 100, 23});
  makeLabel(page, "Product name substring:", {8, 36, 140, 16}, "Label11");
  q_product = makeEdit(page, "q_product", {150, 32, 230, 21});
  q_product->setText(QStringLiteral("Vinylon"));
  q_pButton = makeButton(page, "q_pButton", "...", {384, 32, 24, 21});
  q_BuyerButton = makeButton(page, "q_BuyerButton", "Buyer List", {416, 31, 100, 23});

  GroupBox3 = makeGroup(page, "GroupBox3", "Expensive Product to be delivered in specified period", {8, 62, 511, 108});
  QWidget* g = GroupBox3;
  makeLabel(g, "Delivered after (DD/MM/YYYY): ", {10, 22, 188, 16}, "Label13");
  makeLabel(g, "Delivered before (DD/MM/YYYY): ", {10, 48, 188, 16}, "Label14");
  makeLabel(g, "Minimal contract price: ", {10, 74, 188, 16}, "Label15");
  QLineEdit** dates[] = {&q_fd, &q_fm, &q_fy, &q_td, &q_tm, &q_ty};
  const char* const names[] = {"q_fd", "q_fm", "q_fy", "q_td", "q_tm", "q_ty"};
  const char* const texts[] = {"1", "1", "2000", "31", "12", "2000"};
  for (int i = 0; i < 6; i++) {
    const int row = i / 3, part = i % 3;
    const int x = 200 + part * 42;
    *dates[i] = makeEdit(g, names[i], {x, 18 + row * 26, part == 2 ? 48 : 30, 21});
    (*dates[i])->setText(QString::fromLatin1(texts[i]));
    if (part < 2) makeLabel(g, "/", {x + 33, 22 + row * 26, 6, 16});
  }
  q_price = makeEdit(g, "q_price", {200, 70, 132, 21});
  q_price->setText(QStringLiteral("800000"));
  q_expButton = makeButton(g, "q_expButton", "&Answer Expensive", {360, 44, 140, 25});

  GroupBox4 = makeGroup(page, "GroupBox4", "Important contracts: ", {8, 176, 511, 80});
  g = GroupBox4;
  makeLabel(g, "Minimal contract price: ", {10, 22, 188, 16}, "Label20");
  makeLabel(g, "Minimal contract quantity: ", {10, 48, 188, 16}, "Label21");
  q_m_price = makeEdit(g, "q_m_price", {200, 18, 132, 21});
  q_m_price->setText(QStringLiteral("900000"));
  q_m_quantity = makeEdit(g, "q_m_quantity", {200, 44, 132, 21});
  q_m_quantity->setText(QStringLiteral("500"));
  q_importantButton = makeButton(g, "q_importantButton", "Answer &Important", {360, 30, 140, 25});
}

void TVarnelForm::showQueryTab() {
  if (buyerCursor.select() == 0) {
    redirect(0, QStringLiteral("Before any query, you must insert some Buyers first."));
    return;
  }
  if (productCursor.select() == 0) {
    p_StringGrid->setRowCount(1);
    redirect(1, QStringLiteral("Before any query, you must insert some products first."));
    return;
  }
  if (contractCursor.select() == 0) {
    redirect(2, QStringLiteral("Before any query, you must insert some contracts first."));
    return;
  }
  selectedBuyer = buyerCursor.currentReference();
  q_buyer->setText(QString::fromUtf8(buyerCursor->b_name));
  setStatus(QStringLiteral("Select the query."));
  clearGuide();
  addGuideLine(QStringLiteral(
      "In the Query Tab, you can see all the predefined queries in this demo.  Some initial values have been given to "
      "you.  For this demo, you can just use these values without typing any parameters.  You can change them to "
      "perform other queries later."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral("Now, you can click the [Product List] button to get the product list which the Buyer '") +
               q_buyer->text() + QStringLiteral("' has bought."));
}
