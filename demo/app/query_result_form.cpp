/*
 * Shows one query's result in a modal window whose grid asks for each cell as it is painted. The
 * constructor sizes the columns for the mode and runs the query into the product cursor
 * (productsOfBuyer, buyersOfProducts) or the contract cursor (contractList). It sets the row count
 * to the result size plus one header row. q_StringGridCellText then seeks the cursor to the
 * painted row. In buyersOfProducts the rows are the contracts of the matching products laid end to
 * end, reached through walkToRow and its rowsBefore/rowsThrough window.
 */
#include "app/query_result_form.h"

#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>

#include "app/cell_painting.h"
#include "app/delivery_date.h"
#include "app/demo_fonts.h"
#include "app/live_record.h"
#include "app/product_text.h"
#include "app/string_grid.h"

// The cursors go before the dialog's own teardown, which may still ask the
// grid for cells.
TQueryResultForm::~TQueryResultForm() { q_StringGrid->detachHandlers(); }

TQueryResultForm::TQueryResultForm(QWidget* owner, varnel::dbQuery& query, const QString& description,
                                   queryResultMode mode)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                              Qt::WindowCloseButtonHint),
      resultMode(mode) {
  setObjectName(QStringLiteral("QueryResultForm"));
  setWindowTitle(tr("Query Result List"));
  setFont(formFont());
  resize(578, 348);  // and resizable, the grid taking the room

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  q_StringGrid = new TStringGrid(tr("q_StringGrid"), 5, this);
  q_StringGrid->cellText = [this](int c, int r) { return q_StringGridCellText(c, r); };
  q_StringGrid->drawCell = [this](QPainter* p, int c, int r, const QRect& rect, bool f) {
    q_StringGridDrawCell(p, c, r, rect, f);
  };
  layout->addWidget(q_StringGrid);
  StatusBar = new QStatusBar(this);
  StatusBar->setSizeGripEnabled(true);
  statusPanel = new QLabel(tr("Double the product to select."), StatusBar);
  // At least the panel's 200 pixels, and room for the whole total line.
  statusPanel->setMinimumWidth(200);
  StatusBar->addWidget(statusPanel, 1);
  layout->addWidget(StatusBar);

  switch (mode) {
    case buyersOfProducts: q_StringGrid->setColWidths({200, 100, 130, 50, 50}); break;
    case productsOfBuyer: q_StringGrid->setColWidths({200, 80, 50, 100, 50}); break;
    case contractList: q_StringGrid->setColWidths({200, 150, 80, 50, 50}); break;
  }
  // Every cursor knows its database before anything is positioned on it.
  buyerCursor.reset();
  contractCursor.reset();
  productCursor.reset();

  if (mode == productsOfBuyer) {
    const uint32_t n = productCursor.select(query);
    // Row 0 is the header, so n results need n + 1 rows: with n = 3, grid rows 1 to 3 show result
    // positions 0 to 2.
    q_StringGrid->setRowCount(static_cast<int>(n) + 1);
    statusPanel->setText(tr("Total %1 Products supplied by '").arg(n) + description + tr("'"));
  } else if (mode == contractList) {
    const uint32_t n = contractCursor.select(query);
    q_StringGrid->setRowCount(static_cast<int>(n) + 1);
    statusPanel->setText(tr("Total %1 Contracts ").arg(n) + description);
  } else {
    // Each matching product gives one row per contract: products with 2, 0 and 3 contracts give a
    // total of 5 and 6 grid rows. The cursor then goes back to the first product, whose rows form
    // the starting window rowsBefore 0, rowsThrough 2. With no match both stay 0 and only the
    // header shows.
    uint64_t total = 0;
    if (productCursor.select(query) > 0) {
      do total += productCursor->contracts.length();
      while (productCursor.next() != nullptr);
      productCursor.first();
      productCursor.fetch();
      rowsBefore = 0;
      rowsThrough = productCursor->contracts.length();
    }
    q_StringGrid->setRowCount(static_cast<int>(total) + 1);
    statusPanel->setText(tr("Total %1 contracts on which Buyer supply '").arg(total) + description +
                         tr("'."));
  }
}

QString TQueryResultForm::statusText() const { return statusPanel->text(); }

namespace {

QString textOf(resultNames::text t) { return QString::fromUtf8(t.data, t.size); }

}  // namespace

bool TQueryResultForm::walkToRow(uint32_t r) {
  // A cursor the end of a transaction has reset stands on nothing: the row
  // shows empty rather than read through it.
  if (productCursor.getOid() == 0) return false;
  // The current product covers data rows rowsBefore + 1 to rowsThrough. With counts 2, 0, 3 and
  // window (0, 2), r = 4 steps forward through (2, 2) to (2, 5) and takes index 4 - 2 - 1 = 1, the
  // third product's second contract. From there, r = 1 steps back through (2, 2) to (0, 2). A
  // product with no contracts has an empty window and is walked past.
  while (rowsThrough < r) {
    if (productCursor.next() == nullptr) return false;
    rowsBefore = rowsThrough;
    rowsThrough += productCursor->contracts.length();
  }
  while (rowsBefore >= r) {
    if (productCursor.prev() == nullptr) return false;
    rowsThrough = rowsBefore;
    rowsBefore -= productCursor->contracts.length();
  }
  const dbReference<rContract> contract = productCursor->contracts[r - rowsBefore - 1];
  return standOnLive(contractCursor, contract);
}

// Columns follow the contractList header order: buyer, product, delivery date, quantity, price.
QString TQueryResultForm::contractCellText(int col) {
  const rContract& c = *contractCursor;
  switch (col) {
    case 0: return textOf(names.buyer(c.buyer).name);
    case 1: return textOf(names.product(c.product));
    case 2: return QString::fromStdString(deliveryText(c.c_delivery.stamp));
    case 3: return QString::number(c.c_quantity);
    case 4: return QString::number(c.c_price);
    default: return {};
  }
}

QString TQueryResultForm::q_StringGridCellText(int col, int row) {
  // The header table is indexed by resultMode, whose enum values 0, 1, 2 are its rows.
  static const char* const headers[3][5] = {
      {"Buyer name", "Email", "Product name", "Price", "Quantity"},
      {"Name", "Materials", "Color", "Weight", "Price"},
      {"Buyer name", "Product name", "Delivery date", "Quantity", "Price"}};
  if (col < 0 || col > 4) return {};
  if (row == 0) return QString::fromLatin1(headers[resultMode][col]);
  if (row >= q_StringGrid->rowCount()) return {};
  // Grid rows count data from 1 and cursor positions count from 0. buyersOfProducts hands the grid
  // row itself to walkToRow, which subtracts the 1.
  const uint32_t pos = static_cast<uint32_t>(row - 1);
  switch (resultMode) {
    case productsOfBuyer: {
      const rProduct* p = productCursor.seek(pos);
      return p != nullptr ? productFieldText(*p, col) : QString();
    }
    case contractList:
      return contractCursor.seek(pos) != nullptr ? contractCellText(col) : QString();
    case buyersOfProducts: {
      if (!walkToRow(static_cast<uint32_t>(row))) return {};
      const rContract& c = *contractCursor;
      switch (col) {
        case 0: return textOf(names.buyer(c.buyer).name);
        case 1: return textOf(names.buyer(c.buyer).email);
        case 2: return QString::fromUtf8(productCursor->p_name);
        case 3: return QString::number(c.c_price);
        case 4: return QString::number(c.c_quantity);
        default: return {};
      }
    }
  }
  return {};
}

void TQueryResultForm::q_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused) {
  paintGridCell(painter, q_StringGrid, font(), rect, q_StringGridCellText(col, row),
                row == 0 ? cellLook::header : cellLook::plain, focused);
}
