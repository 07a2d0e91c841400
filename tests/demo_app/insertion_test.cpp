// Bulk contract insertion: the batch in its worker thread, the progress
// window, Cancel rolling the whole batch back, and a close request while the
// thread runs.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/contract_insertion.h"
#include "app/demo_database.h"
#include "app/progress_form.h"
#include "app/contract_page.h"
#include "app/varnel_form.h"
#include "contract_fixture.h"
#include "demo_app_support.h"

class InsertionTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void tenContractsWithOneBuyerAndProduct();
  void cancelRollsTheBatchBack_data();
  void cancelRollsTheBatchBack();
  void nothingStartsWithoutACount();
  void progressStaysWithinBounds();
  void killedDuringTheBatchKeepsTheCountFromBefore();
};

namespace {

// Contract count plus each buyer's and each product's contract oid list, in allRecords order. The
// defaulted == compares all three.
struct arraysSnapshot {
  uint32_t count;
  std::vector<std::vector<varnel::oid_t>> buyers;
  std::vector<std::vector<varnel::oid_t>> products;
  bool operator==(const arraysSnapshot&) const = default;
};

arraysSnapshot snapshot() {
  arraysSnapshot s{contractCount(), {}, {}};
  for (auto b : allRecords<rBuyer>()) s.buyers.push_back(contractsOfBuyer(b));
  for (auto p : allRecords<rProduct>()) s.products.push_back(contractsOfProduct(p));
  return s;
}

}  // namespace

void InsertionTest::tenContractsWithOneBuyerAndProduct() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 1, .products = 1});
  const auto buyer = allRecords<rBuyer>()[0];
  const auto product = allRecords<rProduct>()[0];
  // A contract with id 41 is stored first, so the batch must number on from it.
  addContract(41, buyer, product, 0, 1, 1);
  form.pageControl()->setCurrentIndex(2);
  answers.messages.clear();

  QString statusWhenDone;
  answers.inputAnswers.push_back(QStringLiteral("10"));
  // The handler runs the progress window's own modal loop. It reads the status label only after
  // the batch ends, so the label holds its last text.
  answers.onModal = [&](QDialog* dialog) {
    const int result = dialog->exec();
    statusWhenDone = dialog->findChild<QLabel*>(QStringLiteral("status"))->text();
    return result;
  };
  form.contractPage()->c_insert->click();
  QCOMPARE(answers.inputs.last(), QStringLiteral("Insert Contract"));
  QCOMPARE(answers.modalDialogs.last(), QStringLiteral("ProgressForm"));
  QCOMPARE(answers.messages, QStringList{QStringLiteral("10 contracts have been inserted successfully.")});
  QCOMPARE(statusWhenDone, QStringLiteral("Writing 10 records."));
  // 11 counts the hand-made contract plus the ten inserted.
  QCOMPARE(form.statusText(), QStringLiteral("Total Contract records: 11"));
  QCOMPARE(guideLines(form).value(0),
           QStringLiteral("Great! 10 contract records have been inserted in the database successfully."));
  QCOMPARE(contractsOfBuyer(buyer).size(), size_t(11));
  QCOMPARE(contractsOfProduct(product).size(), size_t(11));
  std::vector<int32_t> ids;
  {
    varnel::varnelCursor<rContract> contracts;
    contracts.select();
    do ids.push_back(contracts->c_id);
    while (contracts.next() != nullptr);
  }
  std::vector<int32_t> expected{41};
  for (int32_t id = 42; id <= 51; id++) expected.push_back(id);
  // The ids run 41, then 42 through 51: each new id is one above the last.
  QCOMPARE(ids, expected);
  // Each array holds exactly the stored contracts.
  auto all = allRecords<rContract>();
  std::vector<varnel::oid_t> allIds;
  for (auto c : all) allIds.push_back(c.getOid());
  // Both arrays list every stored contract, in the same order allRecords returns them.
  QCOMPARE(contractsOfBuyer(buyer), allIds);
  QCOMPARE(contractsOfProduct(product), allIds);
}

void InsertionTest::cancelRollsTheBatchBack_data() {
  QTest::addColumn<int>("how");
  QTest::newRow("Cancel button") << 0;
  QTest::newRow("close box") << 1;
  QTest::newRow("Escape key") << 2;
}

void InsertionTest::cancelRollsTheBatchBack() {
  QFETCH(int, how);
  auto&& [folder, answers, form] = scratchForm({.buyers = 7, .products = 5});
  // 300 contracts are stored first; the cancelled batch must leave exactly these.
  insertContractsByButton(form, answers, 300);
  const arraysSnapshot before = snapshot();
  QCOMPARE(before.count, 300u);
  form.pageControl()->setCurrentIndex(2);
  answers.messages.clear();

  // 1% of the batch is 10000 contracts: the first bar move comes after them.
  answers.inputAnswers.push_back(QStringLiteral("1000000"));
  bool stillOpenAfterClose = false;
  bool threadEndedFirst = false;
  QString statusWhenDone;
  answers.onModal = [&](QDialog* dialog) {
    auto* progress = qobject_cast<TProgressForm*>(dialog);
    // Polls every millisecond until the progress bar has moved once. It then cancels by the row's
    // chosen means: the button, the close box or Escape.
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (progress->ProgressBar1->value() < 1) return;
      poll.stop();
      if (how == 0) screenshot(progress, "progress-window");
      if (how == 0) progress->button->click();
      if (how == 1) progress->close();
      if (how == 2) QTest::keyClick(progress, Qt::Key_Escape);
      // The window stays until the thread has rolled back.
      stillOpenAfterClose = progress->isVisible();
    });
    poll.start();
    const int result = dialog->exec();
    statusWhenDone = progress->status->text();
    // When the modal loop returns, the worker thread has already ended.
    threadEndedFirst = !progress->threadRunning();
    return result;
  };
  form.contractPage()->c_insertClick();
  QVERIFY(stillOpenAfterClose);
  QVERIFY(threadEndedFirst);
  QCOMPARE(statusWhenDone, QStringLiteral("Rolling back"));
  QCOMPARE(answers.messages, QStringList{QStringLiteral("Inserting records has been rollbacked successfully")});
  QCOMPARE(guideLines(form), QStringList{QStringLiteral("Inserting records is cancelled.")});
  QCOMPARE(form.statusText(), QStringLiteral("Total Contract records: 300"));
  // Count and every buyer and product array match the state before the batch.
  QVERIFY(snapshot() == before);
  // The numbering goes on from the last stored contract.
  insertContractsByButton(form, answers, 1);
  QCOMPARE(form.statusText(), QStringLiteral("Total Contract records: 301"));
  form.contractPage()->c_lastClick();
  // The one new contract is numbered 301, so ids of the rolled-back contracts are not used.
  QCOMPARE(form.contractPage()->c_no->text(), QStringLiteral("301"));
}

void InsertionTest::nothingStartsWithoutACount() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 1, .products = 1});
  answers.messages.clear();
  // "0" and "-5" are turned away without any message or progress window.
  for (const char* text : {"0", "-5"}) {
    answers.inputAnswers.push_back(QString::fromLatin1(text));
    form.contractPage()->c_insertClick();
  }
  // nullopt stands for the input box being cancelled.
  answers.inputAnswers.push_back(std::nullopt);
  form.contractPage()->c_insertClick();
  QVERIFY(answers.modalDialogs.isEmpty());
  QVERIFY(answers.messages.isEmpty());
  answers.inputAnswers.push_back(QStringLiteral("ten"));
  form.contractPage()->c_insertClick();
  // Text that is not an integer is the one input answered with a message.
  QCOMPARE(answers.messages, QStringList{QStringLiteral("'ten' is not a valid integer value")});
  QCOMPARE(contractCount(), 0u);
}

void InsertionTest::progressStaysWithinBounds() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 3, .products = 3});
  int reports = -1;
  int lastValue = -1;
  answers.inputAnswers.push_back(QStringLiteral("60000"));
  answers.onModal = [&](QDialog* dialog) {
    auto* progress = qobject_cast<TProgressForm*>(dialog);
    const int result = dialog->exec();
    reports = progress->progressReports();
    lastValue = progress->ProgressBar1->value();
    return result;
  };
  form.contractPage()->c_insertClick();
  QCOMPARE(contractCount(), 60000u);
  // The bar moves at most once per percent and never reaches 100 in the loop.
  QVERIFY(reports >= 0 && reports <= 99);
  QVERIFY(lastValue <= 99);
}

namespace {

// Tells the parent through a pipe once the batch is well under way.
class pipeObserver : public contractBatchObserver {
 public:
  explicit pipeObserver(int fd) : fd(fd) {}
  void progress(int percent) override {
    // Reports once, on the first progress of 2% or more. A failed write ends the child with code
    // 3, which the parent sees as a non-signal exit.
    if (percent >= 2 && !told) {
      told = true;
      const char byte = 'x';
      if (write(fd, &byte, 1) != 1) _exit(3);
    }
  }
  void writing(int32_t) override {}
  void rollingBack() override {}
  void finished(batchEnd, int32_t) override {}

 private:
  int fd;
  bool told = false;
};

}  // namespace

void InsertionTest::killedDuringTheBatchKeepsTheCountFromBefore() {
  scratchFolder folder;
  scriptedPrompter answers;
  {
    TVarnelForm form(testDatabase());
    insertBuyers(form, answers, 4);
    insertProducts(form, answers, 4);
    insertContractsByButton(form, answers, 250);
    quitByExitTab(form, answers);
  }
  int fds[2];
  // The pipe carries one byte from the child once its batch is under way.
  QVERIFY(pipe(fds) == 0);
  const pid_t child = fork();
  QVERIFY(child >= 0);
  // The child opens the database itself and runs the batch straight through runContractBatch, with
  // no window. _exit leaves without running the parent's exit handlers or destructors.
  if (child == 0) {
    // The batch in a process of its own, killed in the middle of it.
    close(fds[0]);
    if (!testDatabase().open("varnel", nullptr, varnel::dbWaitForever, 0)) _exit(2);
    contractBatch batch;
    batch.targetCount = 2000000;
    // A zero interval lets the observer see each percent as soon as it is reached.
    batch.progressInterval = std::chrono::steady_clock::duration::zero();
    pipeObserver observer(fds[1]);
    runContractBatch(testDatabase(), batch, observer);
    // Reaching this line would end the child normally, which fails the WIFSIGNALED check.
    _exit(4);  // the batch must not get to its end
  }
  // With the write end closed here, read returns 0 at end of file if the child ends without
  // writing, instead of blocking.
  close(fds[1]);
  char byte = 0;
  const bool underWay = read(fds[0], &byte, 1) == 1;
  // SIGKILL stops the child in the middle of its batch, with no chance to roll back or close.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  QVERIFY(underWay);
  QVERIFY(WIFSIGNALED(status));
  TVarnelForm form(testDatabase());
  form.pageControl()->setCurrentIndex(2);
  QCOMPARE(form.statusText(), QStringLiteral("Total Contract records: 250"));
  // Reopening finds the 250 contracts committed before the batch, both in the count and in the
  // buyers' arrays.
  QCOMPARE(contractCount(), 250u);
  size_t inArrays = 0;
  for (auto b : allRecords<rBuyer>()) inArrays += contractsOfBuyer(b).size();
  QCOMPARE(inArrays, size_t(250));
}

std::unique_ptr<QObject> makeInsertionTest() { return std::make_unique<InsertionTest>(); }

#include "insertion_test.moc"
