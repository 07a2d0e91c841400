// The Contract tab: the contracts one at a time in table order, with their
// buyer and product chosen through the selection dialogs.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/demo_database.h"
#include "app/form_controls.h"
#include "app/string_grid.h"
#include "app/varnel_form.h"
#include "varnel/query.h"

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
  c_no->setReadOnly(false);
  makeLabel(g, "Delivery Date (DD/MM/YYYY):", {12, 50, 166, 16});
  c_dd = makeEdit(g, "c_dd", {180, 46, 30, 21});
  makeLabel(g, "/", {213, 50, 6, 16});
  c_mm = makeEdit(g, "c_mm", {222, 46, 30, 21});
  makeLabel(g, "/", {255, 50, 6, 16});
  c_yy = makeEdit(g, "c_yy", {264, 46, 48, 21});
  c_dd->setText(QStringLiteral("11"));
  c_mm->setText(QStringLiteral("12"));
  c_yy->setText(QStringLiteral("2000"));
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
}

void TVarnelForm::prepareContractView() {
  varnel::dbQuery query("c_price >=90000 and c_quantity >= 500");
  contractCursor.select(query);
}

void TVarnelForm::showContractTab() {
  if (buyerCursor.select() == 0) {
    redirect(0, QStringLiteral("Before insert contract, you must insert some Buyers first."));
    return;
  }
  if (productCursor.select() == 0) {
    p_StringGrid->setRowCount(1);
    redirect(1, QStringLiteral("Before insert contract, you must insert some products first."));
    return;
  }
  const uint32_t count = contractCursor.select();
  setStatus(QStringLiteral("Total Contract records: %1").arg(count));
  clearGuide();
  addGuideLine(QStringLiteral(
      "In the Contract Tab, you can see all the contracts.  Initially, there is no contract record."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral("Now, you can click the Insert button to insert some contract records."));
}
