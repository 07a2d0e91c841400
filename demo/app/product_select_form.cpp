/*
 * A product picker dialog built on TRecordSelectForm: a five-column grid over a reading cursor of
 * all products, with row 0 as the header row. The overrides here seek a position, give a column's
 * text and header, and take the current record. A mouse press highlights a row and a double click
 * chooses it, which leaves the product's reference in chosenRecord.
 */
#include "app/product_select_form.h"

#include "app/product_text.h"
#include "app/string_grid.h"

TProductSelectForm::TProductSelectForm(QWidget* owner)
    : TRecordSelectForm(owner, "ProductSelectForm", "Product List", {514, 230}, {26, 194},
                        "Double the product to select.") {
  p_StringGrid = addGrid("p_StringGrid", 5, nullptr);
  p_StringGrid->drawCell = [this](QPainter* p, int c, int r, const QRect& rect, bool f) {
    p_StringGridDrawCell(p, c, r, rect, f);
  };
  p_StringGrid->mouseDown = [this](Qt::MouseButton b, QPoint pos) { p_StringGridMouseDown(b, pos); };
  p_StringGrid->dblClick = [this](QPoint pos) { p_StringGridDblClick(pos); };
  p_StringGrid->setRowCount(2);
  p_StringGrid->setColWidths({200, 80, 50, 100, 50});
  // The grid gets one row per product plus the header row, for example 30 products give 31 rows.
  const uint32_t count = dialogCursor.select();
  highlightRow = 0;
  p_StringGrid->setRowCount(static_cast<int>(count) + 1);
}

void TProductSelectForm::preselect(dbReference<rProduct> ref) {
  chosenRecord = ref;
  // A linear scan by position. A reference that is not found leaves chosenRecord set but no row
  // preselected.
  for (uint32_t i = 0; i < dialogCursor.rowCount(); i++) {
    dialogCursor.seek(i);
    if (dialogCursor.currentReference() == ref) {
      showPreselected(static_cast<int32_t>(i));
      return;
    }
  }
}

bool TProductSelectForm::seekRecord(uint32_t position) { return dialogCursor.seek(position) != nullptr; }

// Reads the record the last seek stood on, so a seekRecord call must come first.
QString TProductSelectForm::fieldText(int col) { return productFieldText(*dialogCursor, col); }

QString TProductSelectForm::headerText(int col) { return productHeader(col); }

// Takes whichever record the cursor stands on at that moment.
void TProductSelectForm::chooseCurrent() { chosenRecord = dialogCursor.currentReference(); }

void TProductSelectForm::p_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused) {
  paintRecordCell(painter, col, row, rect, focused, true);
}

void TProductSelectForm::p_StringGridMouseDown(Qt::MouseButton button, QPoint pos) { highlightAt(button, pos); }

void TProductSelectForm::p_StringGridDblClick(QPoint pos) { chooseAt(pos); }
