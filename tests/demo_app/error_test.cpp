// Engine errors reach the user: a damaged record and a full disk, met by
// the window thread and by the insertion thread, each shown with the
// engine's message, never followed by a success message or a pretend
// count, and a failed batch rolled back whole.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <thread>

#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "app/demo_database.h"
#include "app/string_grid.h"
#include "app/buyer_page.h"
#include "app/product_page.h"
#include "app/contract_page.h"
#include "app/varnel_form.h"
#include "contract_fixture.h"
#include "demo_app_support.h"
#include "platform/fault_hooks.h"
#include "varnel/cursor.h"

using varnel::varnelCursor;

class ErrorTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Damages the stored product on disk after the database is closed, then checks that reading it
  // brings the engine's damage message and no product count.
  void damagedProductIsReportedNotCounted();
  // An error raised on a thread other than the window's must reach the user later through the
  // window's event loop. Repeats of the same line are shown once.
  void errorsFromAnotherThreadAreShownOnTheWindowThread();
  // Needs root and a private 10 MB tmpfs, so it skips itself when either cannot be had.
  void bulkInsertionOnAFullDiskStopsAndRollsBack();
  void aFailedCommitShowsNoSuccess_data();
  void aFailedCommitShowsNoSuccess();
};

namespace {

// The product name searched for in the raw file. sizeof counts the terminating zero, so the stored
// field length looked for is the text's length plus one.
const char marker[] = "DAMAGED-PRODUCT-MARKER";

// Makes every stored image of the product named `marker` claim more bytes
// than the file has, as damage on disk would. The record's first field is
// its name: (length, offset from the record's start) after the 12-byte
// header.
int damageMarkedProduct(const QString& file) {
  QFile f(file);
  // A file that cannot be opened gives 0, which makes the caller's QVERIFY fail.
  if (!f.open(QIODevice::ReadWrite)) return 0;
  QByteArray bytes = f.readAll();
  const QByteArray name(marker, sizeof marker);
  int damaged = 0;
  // Each hit is searched again from the next byte, so every stored image of the name is visited,
  // not only the first.
  for (qsizetype at = bytes.indexOf(name); at >= 0; at = bytes.indexOf(name, at + 1)) {
    // Candidate record starts are tried in 4-byte steps over at most 256 bytes before the name. A
    // start must leave room for the 12-byte header plus the two 4-byte field words. For example, a
    // name at byte 1000 tries starts 744 through 980.
    for (qsizetype start = std::max<qsizetype>(0, at - 256); start + 20 <= at; start += 4) {
      uint32_t length = 0, offset = 0;
      std::memcpy(&length, bytes.constData() + start + 12, 4);
      std::memcpy(&offset, bytes.constData() + start + 16, 4);
      // A real record has the name's length in its first field word and the name's distance from
      // the record start in the second. For example, a record starting at 960 with its name at
      // 1000 holds 40.
      if (length == sizeof marker && offset == static_cast<uint32_t>(at - start)) {
        const uint32_t huge = 0x7FFFFFF0;
        // Overwrites the record's first four header bytes with a huge length.
        std::memcpy(bytes.data() + start, &huge, 4);
        damaged += 1;
      }
    }
  }
  // The buffer is written back over the file from its start. Its size is unchanged, so the file
  // keeps its length.
  f.seek(0);
  f.write(bytes);
  return damaged;
}

// False for an empty list.
bool anyStartsWith(const QStringList& lines, const QString& prefix) {
  for (const QString& l : lines) {
    if (l.startsWith(prefix)) return true;
  }
  return false;
}

// False for an empty list.
bool anyContains(const QStringList& lines, const QString& part) {
  for (const QString& l : lines) {
    if (l.contains(part)) return true;
  }
  return false;
}

}  // namespace

void ErrorTest::damagedProductIsReportedNotCounted() {
  scratchFolder folder;
  scriptedPrompter answers;
  {
    TVarnelForm form(testDatabase());
    insertProducts(form, answers, 3);
    // An update cursor selects the products, and the first one it lands on is renamed to the
    // marker. The commit stores the name in the file.
    varnelCursor<rProduct> products(varnel::dbCursorForUpdate);
    products.select();
    products->p_name = marker;
    products.update();
    testDatabase().commit();
    quitByExitTab(form, answers);
  }
  QVERIFY(damageMarkedProduct(QDir(folder.path()).filePath(QStringLiteral("varnel.mem"))) > 0);

  TVarnelForm form(testDatabase());
  // Messages are cleared so that only what reopening and the Product tab raise is checked.
  answers.messages.clear();
  // Opening the Product tab reads the products, which meets the damaged record.
  form.pageControl()->setCurrentIndex(1);
  QVERIFY2(anyStartsWith(answers.messages, QStringLiteral("database is damaged")), qPrintable(answers.messages.join('|')));
  QVERIFY(!form.statusText().startsWith(QStringLiteral("Total Product records")));
  // One row means the grid holds only its header row, since elsewhere n records give n + 1 rows.
  QCOMPARE(form.productPage()->p_StringGrid->rowCount(), 1);

  answers.messages.clear();
  // A later write on the damaged database must not report success in a message, the guide or the
  // status bar.
  insertProducts(form, answers, 5);
  QCoreApplication::processEvents();
  QVERIFY(!anyContains(answers.messages, QStringLiteral("inserted successfully")));
  QVERIFY(!anyContains(guideLines(form), QStringLiteral("successfully")));
  QVERIFY(!form.statusText().startsWith(QStringLiteral("Total Product records")));
}

void ErrorTest::errorsFromAnotherThreadAreShownOnTheWindowThread() {
  auto&& [folder, answers, form] = scratchForm();
  // The worker attaches itself to the database before reporting and detaches after, as any
  // non-window thread touching the engine does here.
  std::thread worker([] {
    testDatabase().attachThread();
    testDatabase().reportError(varnel::ErrArithmetic, "Division by zero");
    testDatabase().detachThread();
  });
  worker.join();
  // Right after join nothing is shown yet: the message waits for the window thread's event loop,
  // which QTRY_COMPARE then spins.
  QVERIFY(answers.messages.isEmpty());  // never from inside the engine
  QTRY_COMPARE(answers.messages, QStringList{QStringLiteral("Division by zero")});
  QCOMPARE(answers.asked.size(), 1);
  QCOMPARE(answers.asked[0].icon, QMessageBox::Critical);
  // The same line met again at once (a damaged row painted again after its
  // box closed) raises no second box; another line does.
  for (int i = 0; i < 5; i++) testDatabase().reportError(varnel::ErrArithmetic, "Division by zero");
  QTest::qWait(20);
  QCOMPARE(answers.messages.size(), 1);
  // A different error with no text of its own shows the engine's built-in text for that code.
  testDatabase().reportError(varnel::ErrNullReference);
  QTRY_COMPARE(answers.messages.size(), 2);
  QCOMPARE(answers.messages[1], QStringLiteral("Null object reference is accessed"));
}

void ErrorTest::bulkInsertionOnAFullDiskStopsAndRollsBack() {
  if (geteuid() != 0) QSKIP("mounting a small file system needs root");
  scratchFolder folder;
  const QString small = QDir(folder.path()).filePath(QStringLiteral("small"));
  QVERIFY(QDir().mkpath(small));
  // A mount namespace of this process's own: the mount goes with it.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", small.toLocal8Bit().constData(), "tmpfs", 0, "size=10m") != 0) {
    QSKIP("cannot mount a tmpfs here");
  }
  // The database file is created in the working directory, so it now lives on the small file
  // system.
  QDir::setCurrent(small);
  {

    scriptedPrompter answers;
    TVarnelForm form(testDatabase());
    insertBuyers(form, answers, 3);
    insertProducts(form, answers, 3);
    answers.messages.clear();
    // 200000 contracts are meant to outgrow the 10 MB file system partway through the batch.
    insertContractsByButton(form, answers, 200000);
    QVERIFY2(anyStartsWith(answers.messages, QStringLiteral("Failed to extend file")),
             qPrintable(answers.messages.join('|')));
    QVERIFY(!anyContains(answers.messages, QStringLiteral("successfully")));
    QCOMPARE(guideLines(form).value(0), QStringLiteral("Inserting records has failed: nothing of it has been stored."));
    // The whole batch is gone: no contracts remain, and no buyer's contract array keeps a
    // reference to one.
    QCOMPARE(contractCount(), 0u);
    for (auto b : allRecords<rBuyer>()) QVERIFY(contractsOfBuyer(b).empty());
    QCOMPARE(form.statusText(), QStringLiteral("Total Contract records: 0"));
    // The database goes on: a batch that fits is stored.
    answers.messages.clear();
    // After the failure the same open database still takes a batch small enough to fit.
    insertContractsByButton(form, answers, 20);
    QCOMPARE(answers.messages, QStringList{QStringLiteral("20 contracts have been inserted successfully.")});
    QCOMPARE(contractCount(), 20u);
    quitByExitTab(form, answers);
  }
  // The working directory leaves the mount before it is lazily detached.
  QDir::setCurrent(folder.path());
  umount2(small.toLocal8Bit().constData(), MNT_DETACH);
}

void ErrorTest::aFailedCommitShowsNoSuccess_data() {
  // Each row's number selects one branch of the switch in aFailedCommitShowsNoSuccess.
  QTest::addColumn<int>("action");
  QTest::newRow("insert buyers") << 0;
  QTest::newRow("update buyer") << 1;
  QTest::newRow("insert products") << 2;
  QTest::newRow("edit a product cell") << 3;
  QTest::newRow("update contract") << 4;
  QTest::newRow("delete all contracts") << 5;
  QTest::newRow("insert contracts") << 6;
}

// Every write ends in a commit; one that cannot reach the disk is the
// engine's message, never the action's success, and nothing is stored.
void ErrorTest::aFailedCommitShowsNoSuccess() {
  // Fault hooks exist only in builds with VARNEL_FAULT_HOOKS; otherwise the test skips.
  if (!varnel::testing::faultHooksCompiled()) QSKIP("needs VARNEL_FAULT_HOOKS");
  QFETCH(int, action);
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 3, .products = 3});
  // Five contracts are stored first, so the Contract page has rows to update and delete.
  insertContractsByButton(form, answers, 5);
  // What the tables hold, as texts.
  auto contents = [] {
    QStringList all;
    {
      varnelCursor<rBuyer> b;
      // select returns the number of rows, so the do-while walks the rows only when there is at
      // least one.
      if (b.select() > 0) do all << QString::fromUtf8(b->b_name);
      while (b.next() != nullptr);
      varnelCursor<rProduct> p;
      if (p.select() > 0) do all << QString::fromUtf8(p->p_name);
      while (p.next() != nullptr);
      varnelCursor<rContract> c;
      if (c.select() > 0) do all << QString::number(c->c_id) + QLatin1Char('/') + QString::number(c->c_quantity);
      while (c.next() != nullptr);
    }
    testDatabase().commit();
    return all;
  };
  const QStringList before = contents();
  answers.messages.clear();
  answers.asked.clear();
  // The hook returns 5 at the point named "file.flush" and 0 at every other point, so only the
  // flush inside the action's commit is affected.
  varnel::testing::setFaultHook([](const char* point) { return std::strcmp(point, "file.flush") == 0 ? 5 : 0; });
  switch (action) {
    case 0: insertBuyers(form, answers, 4); break;
    case 1:
      // Leaving the Buyer tab and coming back reloads the page, so its boxes hold a buyer before
      // the update.
      form.pageControl()->setCurrentIndex(1);
      form.pageControl()->setCurrentIndex(0);
      form.buyerPage()->b_name->setText(QStringLiteral("Changed"));
      form.buyerPage()->s_updateClick();
      break;
    case 2: insertProducts(form, answers, 4); break;
    case 3: {
      form.pageControl()->setCurrentIndex(1);
      // Opens the editor on row 0, column 1 of the product grid. Return ends the edit, which
      // writes the cell.
      form.productPage()->p_StringGrid->editCell(0, 1);
      auto* editor = qobject_cast<QLineEdit*>(form.productPage()->p_StringGrid->cellEditor());
      editor->selectAll();
      QTest::keyClicks(editor, QStringLiteral("Changed"));
      QTest::keyClick(editor, Qt::Key_Return);
      QCoreApplication::processEvents();
      break;
    }
    case 4:
      form.pageControl()->setCurrentIndex(2);
      form.contractPage()->c_quantity->setText(QStringLiteral("77"));
      form.contractPage()->c_updateClick();
      break;
    case 5:
      form.pageControl()->setCurrentIndex(2);
      // Answers yes to the delete-all confirmation ahead of time.
      answers.confirmAnswers.push_back(true);
      form.contractPage()->c_deleteAllClick();
      break;
    case 6: insertContractsByButton(form, answers, 7); break;
  }
  // The hook is removed before pending events run, so deferred work is not faulted too.
  varnel::testing::setFaultHook(nullptr);
  QCoreApplication::processEvents();
  QVERIFY2(!anyContains(answers.messages, QStringLiteral("successfully")), qPrintable(answers.messages.join('|')));
  // The first box shown must be the engine's critical flush error, not any other dialog.
  QVERIFY2(!answers.asked.isEmpty() && answers.asked[0].icon == QMessageBox::Critical &&
               answers.asked[0].text.startsWith(QStringLiteral("Failed to flush database file")),
           qPrintable(answers.messages.join('|')));
  // The tables read exactly as before the action: nothing of the failed write was kept.
  QCOMPARE(contents(), before);
}

std::unique_ptr<QObject> makeErrorTest() { return std::make_unique<ErrorTest>(); }

#include "error_test.moc"
