/*
 * Builds the Buyer tab. A grid shows buyerCursor's rows through a table model, edit boxes show the
 * current buyer, and buttons insert random buyers, update, delete one or delete all.
 * currentBuyerRow is the record position, one less than its grid row because row 0 is the header,
 * and -1 means no buyer. prepareBuyerView must set buyerOrder before the other handlers select
 * with it. Each changing handler watches engine errors, commits only if none occurred, and then
 * selects again to keep the grid, the cursor and the boxes in step.
 */
#include "app/buyer_page.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/cell_painting.h"
#include "app/click_label.h"
#include "app/demo_database.h"
#include "app/form_controls.h"
#include "app/password_text.h"
#include "app/prompter.h"
#include "app/string_grid.h"
#include "app/text_buffer.h"
#include "model/random_data.h"

using varnel::dbCursorForUpdate;
using varnel::varnelCursor;

const char* const BuyerPage::purposeLine =
    "The purpose of this demo is to show you the performance of the Varnel (A Memory Database Engine).  The demo "
    "will insert a lof of Buyers, Products and Contracts.  It will then perform some queries on a large amount of "
    "contracts.  You can understand how fast the main memory databse system can be.";

namespace {

// Column numbers follow the model's headers: name, password, email, money. Any other column gives
// empty text.
QString buyerFieldText(const rBuyer& buyer, int col) {
  switch (col) {
    case 0: return QString::fromUtf8(buyer.b_name);
    case 1: return storedPasswordText(buyer.b_passwd);
    case 2: return QString::fromUtf8(buyer.b_email);
    case 3: return QString::number(buyer.b_money);
    default: return {};
  }
}

}  // namespace

BuyerPage::BuyerPage(TDemoDatabase& database) : TDemoPage(database, "TabSheet1") {
  QWidget* page = this;
  // The list takes whatever the window grows by; the boxes and buttons keep
  // their height below it.
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(4, 2, 4, 6);
  GroupBox1 = new QGroupBox(tr("Buyer List"), page);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  pageLayout->addWidget(GroupBox1, 1);
  s_StringGrid = new TStringGrid(tr("s_StringGrid"), 4, GroupBox1);
  auto* layout = new QVBoxLayout(GroupBox1);
  layout->setContentsMargins(6, 4, 6, 6);
  layout->addWidget(s_StringGrid);
  // The model reads buyerCursor's records for the grid's rows and turns each field into text with
  // buyerFieldText.
  buyerModel = new cursorTableModel<rBuyer>(buyerCursor, {tr("Name"), tr("Password"), tr("Email"), tr("Money")},
                                            buyerFieldText, this);
  s_StringGrid->setRecordModel(buyerModel);
  s_StringGrid->drawCell = [this](QPainter* p, int c, int r, const QRect& rect, bool f) {
    s_StringGridDrawCell(p, c, r, rect, f);
  };
  s_StringGrid->mouseDown = [this](Qt::MouseButton b, QPoint pos) { s_StringGridMouseDown(b, pos); };
  // The keys move the highlight as a click does.
  s_StringGrid->selectCell = [this](int, int row) { highlightBuyer(row); };

  auto* boxes = new QGridLayout;
  boxes->setContentsMargins(4, 4, 0, 4);
  boxes->setHorizontalSpacing(8);
  boxes->setVerticalSpacing(5);
  pageLayout->addLayout(boxes);
  b_name = makeEdit(page, "b_name", {}, 80);
  b_password = makeEdit(page, "b_password", {}, 80);  // 80 characters at most, like the other boxes
  b_password->setEchoMode(QLineEdit::Password);
  b_email = makeEdit(page, "b_email", {}, 80);
  b_name->setValidator(makeTextBufferValidator(b_name));
  b_email->setValidator(makeTextBufferValidator(b_email));
  b_money = makeShownEdit(page, "b_money", {});
  QLabel* nameLabel = makeLabel(page, "Name:", {});
  nameLabel->setBuddy(b_name);
  QLabel* passwordLabel = makeLabel(page, "Password", {});
  passwordLabel->setBuddy(b_password);
  QLabel* emailLabel = makeLabel(page, "Email:", {});
  emailLabel->setBuddy(b_email);
  // A click on the Money label starts the same insert as the Insert button.
  moneyLabel = new TClickLabel(tr("Money:"), page);
  moneyLabel->setObjectName(QStringLiteral("Label4"));
  moneyLabel->clicked = [this] { s_insertClick(); };
  boxes->addWidget(nameLabel, 0, 0);
  boxes->addWidget(b_name, 0, 1);
  boxes->addWidget(passwordLabel, 0, 2);
  boxes->addWidget(b_password, 0, 3);
  boxes->addWidget(emailLabel, 1, 0);
  boxes->addWidget(b_email, 1, 1);
  boxes->addWidget(moneyLabel, 1, 2);
  boxes->addWidget(b_money, 1, 3);
  boxes->setColumnStretch(1, 1);
  boxes->setColumnStretch(3, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(16, 2, 16, 0);
  buttons->setSpacing(28);
  pageLayout->addLayout(buttons);
  s_insert = makeButton(page, "s_insert", "&Insert", {});
  s_update = makeButton(page, "s_update", "&Update", {});
  s_delete = makeButton(page, "s_delete", "&Delete", {});
  s_deleteAll = makeButton(page, "s_deleteAll", "&Delete All", {});
  for (QPushButton* b : {s_insert, s_update, s_delete, s_deleteAll}) {
    b->setMinimumSize(100, 25);
    buttons->addWidget(b);
  }
  connect(s_insert, &QPushButton::clicked, this, &BuyerPage::s_insertClick);
  connect(s_update, &QPushButton::clicked, this, &BuyerPage::s_updateClick);
  connect(s_delete, &QPushButton::clicked, this, &BuyerPage::s_deleteClick);
  connect(s_deleteAll, &QPushButton::clicked, this, &BuyerPage::s_deleteAllClick);
}

BuyerPage::~BuyerPage() {
  // The grid goes while the cursor it reads is still here.
  delete s_StringGrid;
}

// The grid has one more row than there are buyers, for the header row.
void BuyerPage::showBuyerCount(uint32_t count) {
  setStatus(tr("Total Buyer records: %1").arg(count));
  s_StringGrid->setRowCount(static_cast<int>(count) + 1);
}

// Sets the sort order that later selects reuse, then places the current row on the first buyer, or
// at -1 when the table is empty.
void BuyerPage::prepareBuyerView() {
  buyerOrder = "order by b_name";
  const uint32_t count = buyerCursor.select(buyerOrder);
  currentBuyerRow = count >= 1 ? 0 : -1;
  showCurrentBuyer();
  showBuyerCount(count);
  s_StringGrid->setColWidths({150, 80, 150, 50});
}

// Selects again with the same order, so rows changed on other tabs appear. With rows present the
// first one becomes current.
void BuyerPage::showBuyerTab() {
  const uint32_t count = buyerCursor.select(buyerOrder);
  if (count > 0) {
    currentBuyerRow = 0;
    buyerCursor.seek(0);
  }
  showCurrentBuyer();
  clearGuide();
  addGuideLine(QString::fromLatin1(purposeLine));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "In the left screen, you can see the dialog which show the information of the buyers.  Initially, there is no "
      "record in the database.  You can click the Insert button to insert some Buyer records"));
  setStatus(tr("Total Buyer records: %1").arg(count));
}

// The grid follows the record's row plus one. The boxes are filled only while the cursor stands on
// a record, that is, while its oid is nonzero.
void BuyerPage::showCurrentBuyer() {
  if (currentBuyerRow >= 0) s_StringGrid->followRow(currentBuyerRow + 1);
  if (buyerCursor.getOid() != 0) {
    b_money->setText(QString::number(buyerCursor->b_money));
    b_name->setText(QString::fromUtf8(buyerCursor->b_name));
    b_password->setText(storedPasswordText(buyerCursor->b_passwd));
    b_email->setText(QString::fromUtf8(buyerCursor->b_email));
    b_name->setEnabled(true);
    b_password->setEnabled(true);
    b_email->setEnabled(true);
  } else {
    b_money->clear();
    b_email->clear();
    b_name->setEnabled(false);
    b_password->setEnabled(false);
    b_email->setEnabled(false);
  }
}

void BuyerPage::s_insertClick() {
  clearGuide();
  addGuideLine(QStringLiteral(
      "A new dialog will show up.  You need to specify how many Buyers you want to insert.  For example, you can "
      "enter 100 and click the OK button."));
  addGuideLine(QString());
  addGuideLine(tr("The application will insert these Buyer records with some random data."));
  QString entered = tr("100");
  if (!prompter().inputText(window(), tr("Insert Buyer"), tr("How many Buyers do you want to insert?"),
                            entered)) {
    return;
  }
  bool ok = false;
  // Text that is not an integer gets the conversion error message; 0 or a negative count is
  // rejected next.
  const int n = toInteger(entered, &ok);
  if (!ok) {
    prompter().message(window(), integerConversionError(entered), demoCaption());
    return;
  }
  if (n <= 0) {
    prompter().message(window(), tr("Invalid number."), demoCaption());
    return;
  }
  window()->setCursor(Qt::WaitCursor);
  clearGuide();
  addGuideLine(tr("The system begins a transaction and is inserting the ") + entered +
               tr(" Buyer records."));
  addGuideLine(QString());
  // The watch covers every insert and the commit that follows them.
  const engineErrorWatch watch;
  for (int i = 0; i < n; i++) {
    demoTextBuffer name, email;
    demoPasswordBuffer password;
    // The first failure ends the batch; nothing of it is kept.
    if (varnel::insert(makeRandomBuyer(name, email, password)).isNull()) break;
  }
  addGuideLine(tr("Commiting..."));
  // The commit is skipped once any engine error has been seen.
  if (!watch.failed()) database.commit();
  if (failedOperation(watch)) {
    clearGuide();
    addGuideLine(tr("Inserting Buyers has failed: nothing of it has been stored."));
    window()->setCursor(Qt::ArrowCursor);
    return;
  }
  // Selecting again brings the new rows in, in name order, and the first row becomes current.
  const uint32_t count = buyerCursor.select(buyerOrder);
  if (count > 0) {
    currentBuyerRow = 0;
    buyerCursor.seek(0);
  }
  showBuyerCount(count);
  showCurrentBuyer();
  clearGuide();
  addGuideLine(tr("Great! ") + entered +
               tr(" Buyer records have been inserted in the database successfully."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "You can use Update, Delete, Delete All buttons to modify these data later.  Now, click the Product TAB to "
      "insert some products."));
  prompter().message(window(), entered + tr(" Buyers have been inserted successfully."), demoCaption());
  window()->setCursor(Qt::ArrowCursor);
}

// id is kept because a changed name can move the buyer to another position in name order.
void BuyerPage::s_updateClick() {
  if (currentBuyerRow < 0) return;
  const engineErrorWatch watch;
  varnelCursor<rBuyer> updateCursor(dbCursorForUpdate);
  buyerCursor.seek(static_cast<uint32_t>(currentBuyerRow));
  const varnel::oid_t id = buyerCursor.getOid();
  updateCursor.positionAt(buyerCursor.currentReference());
  demoTextBuffer name, email;
  demoPasswordBuffer password;
  // The box text is copied into fixed-size buffers before it is assigned to the record.
  toTextBuffer(b_name->text(), name);
  toTextBuffer(b_email->text(), email);
  updateCursor->b_name = name;
  updateCursor->b_email = email;
  // The mask or an empty box keeps the stored hash; a new password is
  // stored hashed, never in clear.
  if (passwordWasTyped(b_password->text())) {
    hashPassword(b_password->text().toUtf8().constData(), password);
    updateCursor->b_passwd = password;
  }
  // The update and the commit each run only while no engine error has been seen.
  if (!watch.failed()) updateCursor.update();
  if (!watch.failed()) database.commit();
  const bool failed = failedOperation(watch);

  // After selecting again, locateRecord finds the buyer by id; its position becomes the current
  // row. The grid scrolls to that row unless it is the first one.
  buyerCursor.select(buyerOrder);
  if (locateRecord(buyerCursor, id)) buyerCursor.fetch();
  currentBuyerRow = static_cast<int32_t>(buyerCursor.getPosition());
  if (currentBuyerRow != 0) s_StringGrid->setTopRow(currentBuyerRow + 1);
  s_StringGrid->repaintGrid();
  showCurrentBuyer();
  if (!failed) prompter().message(window(), tr("Update successfully"), demoCaption());
}

// A buyer that contracts still refer to is kept. The message gives the count, for example 3, and
// the transaction is rolled back instead of committed.
void BuyerPage::s_deleteClick() {
  if (currentBuyerRow < 0) return;
  varnelCursor<rBuyer> updateCursor(dbCursorForUpdate);
  buyerCursor.seek(static_cast<uint32_t>(currentBuyerRow));
  updateCursor.positionAt(buyerCursor.currentReference());
  const uint32_t referring = updateCursor->contracts.length();
  if (referring != 0) {
    prompter().message(
        window(), QString::number(referring) + tr(" contracts have referenced to this recored.  Delete aborted."),
        demoCaption());
    database.rollback();
  } else {
    const engineErrorWatch watch;
    updateCursor.remove();
    if (!watch.failed()) database.commit();
    failedOperation(watch);
  }
  const uint32_t count = buyerCursor.select(buyerOrder);
  if (count == 0) {
    currentBuyerRow = -1;
  } else {
    // When the last row was deleted the position falls off the end and steps back. With 5 buyers
    // and row 4 deleted, count is 4 and the row becomes 3.
    if (currentBuyerRow == static_cast<int32_t>(count)) currentBuyerRow -= 1;
    buyerCursor.seek(static_cast<uint32_t>(currentBuyerRow));
  }
  showCurrentBuyer();
  showBuyerCount(count);
  s_StringGrid->repaintGrid();
}

// The update cursors live in an inner scope, so they are gone before buyerCursor selects again.
// Confirmation is asked only when buyers exist, and a refusal rolls back.
void BuyerPage::s_deleteAllClick() {
  window()->setCursor(Qt::WaitCursor);
  {
    varnelCursor<rBuyer> buyers(dbCursorForUpdate);
    varnelCursor<rContract> contracts(dbCursorForUpdate);
    if (buyers.select() > 0) {
      if (prompter().confirm(window(), QStringLiteral("Deleting all Buyers will also delete all contracts.  Delete all "
                                                  "Buyers and all contracts?"))) {
        const engineErrorWatch watch;
        // Contracts are removed before buyers, and each step runs only while no engine error has
        // been seen.
        if (contracts.select() > 0 && !watch.failed()) contracts.removeSelected();
        if (!watch.failed()) buyers.removeSelected();
        if (!watch.failed()) database.commit();
        if (!failedOperation(watch)) {
          prompter().message(window(), tr("All Buyers and contracts have been deleted successfully."), demoCaption());
        }
      } else {
        database.rollback();
      }
    }
  }
  // Table order from here on, until the tab selects again.
  const uint32_t count = buyerCursor.select();
  // With rows left the cursor goes back to the remembered position; with none the current row
  // becomes -1.
  if (count > 0) {
    buyerCursor.seek(static_cast<uint32_t>(currentBuyerRow));
  } else {
    currentBuyerRow = -1;
  }
  showBuyerCount(count);
  s_StringGrid->repaintGrid();
  showCurrentBuyer();
  window()->setCursor(Qt::ArrowCursor);
}

QString BuyerPage::s_StringGridCellText(int col, int row) { return buyerModel->cellText(col, row); }

// Row 0 is drawn as the header, and the grid row one past currentBuyerRow as highlighted; with
// currentBuyerRow 2, grid row 3 is highlighted.
void BuyerPage::s_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool) {
  const cellLook look = row == 0                    ? cellLook::header
                        : row == currentBuyerRow + 1 ? cellLook::highlighted
                                                     : cellLook::plain;
  paintGridCell(painter, s_StringGrid, font(), rect, s_StringGridCellText(col, row), look, false);
}

void BuyerPage::s_StringGridMouseDown(Qt::MouseButton button, QPoint pos) {
  int col = -1, row = -1;
  s_StringGrid->mouseToCell(pos, col, row);
  // Clicks outside any cell, on the header, or with a button other than the left one are ignored.
  if (col < 0 || row <= 0 || button != Qt::LeftButton) return;
  highlightBuyer(row);
}

void BuyerPage::highlightBuyer(int row) {
  // Only grid rows from 1 up to the last one map to a buyer. The grid row less one is the position
  // the cursor seeks to.
  if (row <= 0 || row >= s_StringGrid->rowCount()) return;
  currentBuyerRow = row - 1;
  s_StringGrid->repaintGrid();
  buyerCursor.seek(static_cast<uint32_t>(currentBuyerRow));
  showCurrentBuyer();
}
