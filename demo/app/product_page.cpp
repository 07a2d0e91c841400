/*
 * The Product tab. A table model over productCursor fills a five-column grid whose row 0 holds the
 * headers, so grid row r shows cursor position r-1. The grid's edit callbacks keep the pending
 * cell in editRow, editCol and editText. commitProductEdit writes that cell through a separate
 * update cursor, commits, and selects again. The colour column is edited with a combo list laid
 * over the cell instead. Insert adds n random products in one transaction; Delete All removes
 * every contract and every product. Each database step runs under an engineErrorWatch, and
 * failures are reported through failedOperation.
 */
#include "app/product_page.h"

#include <QComboBox>
#include <cmath>
#include <limits>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/cell_painting.h"
#include "app/demo_database.h"
#include "app/form_controls.h"
#include "app/product_text.h"
#include "app/prompter.h"
#include "app/string_grid.h"
#include "app/text_buffer.h"
#include "model/random_data.h"

using varnel::dbCursorForUpdate;
using varnel::varnelCursor;

ProductPage::ProductPage(TDemoDatabase& database) : TDemoPage(database, "TabSheet2") {
  QWidget* page = this;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  p_StringGrid = new TStringGrid(tr("p_StringGrid"), 5, page);
  p_StringGrid->setEditing(true);
  p_StringGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  p_StringGrid->setSelectionBehavior(QAbstractItemView::SelectItems);
  layout->addWidget(p_StringGrid);
  QStringList headers;
  for (int c = 0; c < 5; c++) headers << productHeader(c);
  // The model reads productCursor and formats each cell with productFieldText under the five
  // headers built above.
  productModel = new cursorTableModel<rProduct>(productCursor, headers, productFieldText, this);
  p_StringGrid->setRecordModel(productModel);
  p_StringGrid->drawCell = [this](QPainter* p, int c, int r, const QRect& rect, bool f) {
    p_StringGridDrawCell(p, c, r, rect, f);
  };
  p_StringGrid->getEditText = [this](int c, int r) { return p_StringGridGetEditText(c, r); };
  p_StringGrid->setEditText = [this](int c, int r, const QString& t) { p_StringGridSetEditText(c, r, t); };
  p_StringGrid->selectCell = [this](int c, int r) { p_StringGridSelectCell(c, r); };
  // Every column but 2, the colour, edits inside the cell; the colour comes from p_color, which
  // p_StringGridGetEditText lays over the cell.
  p_StringGrid->editsInCell = [](int c) { return c != 2; };
  // A cancelled editor drops the pending edit; editRow 0 is the mark for "nothing pending", so
  // commitProductEdit writes nothing.
  p_StringGrid->editCancelled = [this](int, int) {
    editRow = 0;
    editText.clear();
  };
  // The three text columns get the text-buffer validator; weight and price get none and are
  // checked when committed.
  p_StringGrid->editValidator = [](int c, QObject* parent) -> QValidator* {
    return c <= 2 ? makeTextBufferValidator(parent) : nullptr;
  };

  Panel1 = new QWidget(page);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  // 41 = 8 top margin + 25 button height + 8 bottom margin, as set on the bar below.
  Panel1->setFixedHeight(41);
  layout->addWidget(Panel1);
  // The two buttons stay together in the middle of the bar.
  auto* bar = new QHBoxLayout(Panel1);
  bar->setContentsMargins(0, 8, 0, 8);
  p_insert = makeButton(Panel1, "p_insert", "&Insert", {});
  p_delete = makeButton(Panel1, "p_delete", "&Delete All", {});
  bar->addStretch(1);
  for (QPushButton* b : {p_insert, p_delete}) {
    b->setFixedSize(100, 25);
    bar->addWidget(b);
    // Leaves an 80-pixel gap between Insert and Delete All.
    if (b == p_insert) bar->addSpacing(80);
  }
  bar->addStretch(1);
  connect(p_insert, &QPushButton::clicked, this, &ProductPage::p_insertClick);
  connect(p_delete, &QPushButton::clicked, this, &ProductPage::p_deleteClick);

  // Eleven colours: the generated data's twelfth, Teal, is not offered.
  p_color = new QComboBox(page);
  p_color->setObjectName(QStringLiteral("p_color"));
  p_color->addItems({tr("Red"), tr("Blue"), tr("White"), tr("Black"),
                     tr("Yellow"), tr("Green"), tr("Gray"), tr("Navy"),
                     tr("Lime"), tr("Purple"), tr("Orange")});
  p_color->setEditable(false);
  p_color->hide();
  // The filter sees the list's key presses, so eventFilter can handle Escape.
  p_color->installEventFilter(this);
  // activated fires on every user choice, even of the item already shown, so choosing the same
  // colour still ends the edit.
  connect(p_color, &QComboBox::activated, this, &ProductPage::p_colorChange);
}

ProductPage::~ProductPage() {
  // The grid goes while the cursor it reads is still here.
  delete p_StringGrid;
}

// Widths for name, materials, colour, weight and price, 480 pixels in all.
void ProductPage::prepareProductGrid() { p_StringGrid->setColWidths({200, 80, 50, 100, 50}); }

bool ProductPage::refreshProducts() {
  const engineErrorWatch watch;
  const uint32_t count = productCursor.select();
  if (failedOperation(watch)) {
    // No pretend count: the grid empties and the status says why.
    p_StringGrid->setRowCount(1);
    setStatus(tr("Product records could not be read."));
    return false;
  }
  // One grid row per product plus the header row: 12 products give 13 rows.
  p_StringGrid->setRowCount(static_cast<int>(count) + 1);
  setStatus(tr("Total Product records: %1").arg(count));
  return true;
}

void ProductPage::showProductTab() {
  // The result is not needed here: on failure refreshProducts has already put the reason in the
  // status line.
  refreshProducts();
  clearGuide();
  addGuideLine(QStringLiteral(
      "In the Product Tab, you can see the product list.  Initially, there is no product record."));
  addGuideLine(QString());
  addGuideLine(tr("Now, you can click the Insert button to insert some product records."));
}

QString ProductPage::p_StringGridCellText(int col, int row) { return productModel->cellText(col, row); }

void ProductPage::p_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused) {
  // Row 0 is painted as a header, every other row as plain.
  paintGridCell(painter, p_StringGrid, font(), rect, p_StringGridCellText(col, row),
                row == 0 ? cellLook::header : cellLook::plain, focused);
}

QString ProductPage::p_StringGridGetEditText(int col, int row) {
  // Opening an editor first writes any edit still pending from another cell.
  commitProductEdit();
  QString text;
  // The editor on the grid's last row opens blank.
  if (row < p_StringGrid->rowCount() - 1) {
    // Grid row r maps to cursor position r-1, since row 0 is the header.
    const rProduct* product = productCursor.seek(static_cast<uint32_t>(row - 1));
    if (product != nullptr) text = productFieldText(*product, col);
  }
  // Records the cell that a later text report or colour choice belongs to.
  editRow = row;
  editCol = col;
  if (col == 2) {
    p_color->setGeometry(p_StringGrid->cellRect(2, row));
    // The list is preset only on an exact, case-sensitive match with the cell's colour; otherwise
    // it keeps its last item.
    const int item = p_color->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (item >= 0) p_color->setCurrentIndex(item);
    p_color->show();
    p_color->raise();
    // With the grid disabled, the only ways on are a colour choice or Escape.
    p_StringGrid->setEnabled(false);
    p_color->setFocus();
  }
  return text;
}

void ProductPage::p_StringGridSetEditText(int, int, const QString& text) {
  // A new text is only held. The same non-empty text arriving a second time is written: "Ste" then
  // "Steel" just updates the pending text, while "Steel" followed by "Steel" commits it.
  if (text == editText) {
    if (!text.isEmpty()) commitProductEdit();
  } else {
    editText = text;
  }
}

// Moving to another cell writes any pending edit first.
void ProductPage::p_StringGridSelectCell(int, int) { commitProductEdit(); }

void ProductPage::p_colorChange(int item) {
  // The chosen item becomes the pending text and is written at once, using the editRow and editCol
  // set when the list opened.
  editText = p_color->itemText(item);
  p_color->hide();
  p_StringGrid->setEnabled(true);
  p_StringGrid->setFocus();
  commitProductEdit();
}

// The list covers the cell with the grid disabled until a colour is chosen;
// Escape gives the grid back and drops the edit, so a keyboard user is never
// left without a way out.
bool ProductPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == p_color && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    p_color->hide();
    p_StringGrid->setEnabled(true);
    p_StringGrid->setFocus();
    // Same effect as a cancelled editor: nothing pending remains.
    editRow = 0;
    editText.clear();
    return true;
  }
  return TDemoPage::eventFilter(watched, event);
}

void ProductPage::commitProductEdit() {
  // Nothing is written when no edit is pending (row 0 is the header) or when the text is empty, so
  // a cell cannot be cleared this way.
  if (editRow == 0 || editText.isEmpty()) return;
  // Numbers are converted before anything is written: a text that is no
  // number leaves the product as it was, and the edit is dropped.
  bool ok = true;
  double weight = 0;
  int price = 0;
  // toReal tries the current locale first and then the C locale.
  if (editCol == 3) weight = toReal(editText, &ok);
  if (editCol == 4) price = toInteger(editText, &ok);
  // A double beyond float's range, such as 1e40, or an infinite or NaN result is refused just like
  // non-numeric text.
  if (ok && editCol == 3 && !(std::isfinite(weight) && std::fabs(weight) <= std::numeric_limits<float>::max())) {
    // The field is a float with an index on it: what it cannot hold is no
    // weight at all.
    ok = false;
  }
  if (!ok) {
    // Copied before editText is cleared, so the message can quote what was typed.
    const QString bad = editText;
    editRow = 0;
    editText.clear();
    // For a price of "abc" this reads "'abc' is not a valid integer value".
    prompter().message(window(), editCol == 3 ? realConversionError(bad) : integerConversionError(bad), demoCaption());
    return;
  }
  demoTextBuffer buffer;
  toTextBuffer(editText, buffer);
  const engineErrorWatch watch;
  // productCursor only finds the record by position; the write goes through this separate update
  // cursor, placed on the same reference.
  varnelCursor<rProduct> updateCursor(dbCursorForUpdate);
  // If the row no longer holds a product, nothing is written, but the edit is still dropped and
  // the grid refreshed.
  if (productCursor.seek(static_cast<uint32_t>(editRow - 1)) != nullptr && !watch.failed()) {
    updateCursor.positionAt(productCursor.currentReference());
    switch (editCol) {
      case 0: updateCursor->p_name = buffer; break;
      case 1: updateCursor->p_material = buffer; break;
      case 2: updateCursor->p_color = buffer; break;
      case 3: updateCursor->p_weight = static_cast<float>(weight); break;
      case 4: updateCursor->p_price = price; break;
      default: break;
    }
    // The update and the commit each run only while no error has been seen; failedOperation below
    // reports any error.
    if (!watch.failed()) updateCursor.update();
    if (!watch.failed()) database.commit();
  }
  editRow = 0;
  editText.clear();
  failedOperation(watch);
  refreshProducts();
  p_StringGrid->repaintGrid();
}

void ProductPage::p_insertClick() {
  clearGuide();
  addGuideLine(QStringLiteral(
      "A new dialog will show up.  You need to specify how many products you want to insert.  For example, you can "
      "enter 100 and click the OK button."));
  addGuideLine(QString());
  addGuideLine(tr("The application will insert these product records with some random data."));
  // The input box opens with 100 filled in.
  QString entered = tr("100");
  if (!prompter().inputText(window(), tr("Insert Product"), tr("How many product do you want to insert?"),
                            entered)) {
    return;
  }
  bool ok = false;
  // The text is trimmed and read in base 10.
  const int n = toInteger(entered, &ok);
  if (!ok) {
    prompter().message(window(), integerConversionError(entered), demoCaption());
    return;
  }
  // Zero or a negative count ends quietly, with no message.
  if (n <= 0) return;
  window()->setCursor(Qt::WaitCursor);
  addGuideLine(tr("A transaction has been started to insert ") + entered + tr(" product records."));
  const engineErrorWatch watch;
  for (int i = 0; i < n; i++) {
    demoTextBuffer name;
    // The first failure ends the batch; nothing of it is kept.
    if (varnel::insert(makeRandomProduct(name)).isNull()) break;
  }
  // The commit runs only when every insert went through; after a failure no commit is made here.
  if (!watch.failed()) database.commit();
  if (failedOperation(watch)) {
    refreshProducts();
    clearGuide();
    addGuideLine(tr("Inserting products has failed: nothing of it has been stored."));
    window()->setCursor(Qt::ArrowCursor);
    return;
  }
  // A failed reselect has already set the status line, so only the mouse cursor is restored.
  if (!refreshProducts()) {
    window()->setCursor(Qt::ArrowCursor);
    return;
  }
  clearGuide();
  addGuideLine(tr("Great, you have inserted ") + entered + tr(" product records successfully."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "You can use Delete All button to delete all products later.  Now, select the Contract Tab to insert some "
      "contracts."));
  prompter().message(window(), entered + tr(" products have been inserted successfully."), demoCaption());
  window()->setCursor(Qt::ArrowCursor);
}

void ProductPage::p_deleteClick() {
  window()->setCursor(Qt::WaitCursor);
  {
    varnelCursor<rProduct> products(dbCursorForUpdate);
    varnelCursor<rContract> contracts(dbCursorForUpdate);
    const engineErrorWatch watch;
    // With no products there is no confirmation and nothing is removed.
    if (products.select() > 0) {
      if (prompter().confirm(window(), QStringLiteral("Deleting all products will also delete all contracts.  Delete all "
                                                  "products and all contracts?"))) {
        // Contracts are removed first, and products only if that raised no error.
        if (contracts.select() > 0) contracts.removeSelected();
        if (!watch.failed()) products.removeSelected();
        if (!watch.failed()) database.commit();
        if (!failedOperation(watch)) {
          prompter().message(window(), tr("All products and contracts have been deleted successfully."), demoCaption());
        }
      } else {
        // On No, the database is rolled back and nothing is removed.
        database.rollback();
      }
    }
    // Runs on every path through the block, so errors from the selects and from the rollback are
    // reported as well.
    failedOperation(watch);
  }
  refreshProducts();
  window()->setCursor(Qt::ArrowCursor);
}
