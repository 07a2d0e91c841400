/*
 * Runs the buyer selection dialog. The constructor builds a four-column grid inside a group box
 * and selects every buyer, ordered by name, into dialogCursor. It passes the grid's paint, click
 * and double-click events to the base form's helpers. The base form reads each row by calling
 * seekRecord and then fieldText, and reads the header through headerText. preselect sets
 * chosenRecord first, and chooseCurrent later replaces it with the reference at the cursor.
 */
#include "app/buyer_select_form.h"

#include <QGroupBox>

#include "app/password_text.h"
#include "app/string_grid.h"
#include "varnel/query.h"

TBuyerSelectForm::TBuyerSelectForm(QWidget* owner)
    : TRecordSelectForm(owner, "BuyerSelectForm", "Select Buyer", {544, 168}, {11, 195},
                        "To select a Buyer, double click a row in the list.") {
  GroupBox1 = new QGroupBox(QStringLiteral("Buyer List"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  s_StringGrid = addGrid("s_StringGrid", 4, GroupBox1);
  s_StringGrid->drawCell = [this](QPainter* p, int c, int r, const QRect& rect, bool f) {
    s_StringGridDrawCell(p, c, r, rect, f);
  };
  s_StringGrid->mouseDown = [this](Qt::MouseButton b, QPoint pos) { s_StringGridMouseDown(b, pos); };
  s_StringGrid->dblClick = [this](QPoint pos) { s_StringGridDblClick(pos); };

  varnel::dbQuery query("order by b_name");
  const uint32_t count = dialogCursor.select(query);
  // The grid gets one row more than the selection holds, for the header row; for example, 12
  // buyers give 13 grid rows.
  s_StringGrid->setRowCount(static_cast<int>(count) + 1);
  // The highlight starts on row 0 until preselect finds a matching buyer.
  highlightRow = 0;
  s_StringGrid->setColWidths({150, 80, 150, 50});
}

// chosenRecord takes ref before the search, so ref is kept even when no row matches, such as with
// a null reference.
void TBuyerSelectForm::preselect(dbReference<rBuyer> ref) {
  chosenRecord = ref;
  // This is a linear scan that seeks each position in turn; after a miss the cursor is left on the
  // last row.
  for (uint32_t i = 0; i < dialogCursor.rowCount(); i++) {
    dialogCursor.seek(i);
    if (dialogCursor.currentReference() == ref) {
      showPreselected(static_cast<int32_t>(i));
      return;
    }
  }
}

// A null row from seek means there is no buyer at that position.
bool TBuyerSelectForm::seekRecord(uint32_t position) { return dialogCursor.seek(position) != nullptr; }

QString TBuyerSelectForm::fieldText(int col) {
  switch (col) {
    case 0: return QString::fromUtf8(dialogCursor->b_name);
    // The password column shows storedPasswordText of the stored field rather than the raw bytes.
    case 1: return storedPasswordText(dialogCursor->b_passwd);
    case 2: return QString::fromUtf8(dialogCursor->b_email);
    case 3: return QString::number(dialogCursor->b_money);
    default: return {};
  }
}

QString TBuyerSelectForm::headerText(int col) {
  static const char* const headers[] = {"Name", "Password", "Email", "Money"};
  // Any column outside 0..3 gets an empty header.
  return col >= 0 && col < 4 ? QString::fromLatin1(headers[col]) : QString();
}

void TBuyerSelectForm::chooseCurrent() { chosenRecord = dialogCursor.currentReference(); }

void TBuyerSelectForm::s_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused) {
  paintRecordCell(painter, col, row, rect, focused, false);
}

void TBuyerSelectForm::s_StringGridMouseDown(Qt::MouseButton button, QPoint pos) { highlightAt(button, pos); }

void TBuyerSelectForm::s_StringGridDblClick(QPoint pos) { chooseAt(pos); }
