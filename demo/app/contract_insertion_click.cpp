// The Contract page's Insert button: asks how many contracts, then lets the
// insertion thread make them while the progress window is shown.
#include <QLineEdit>

#include "app/contract_page.h"
#include "app/demo_database.h"
#include "app/progress_form.h"
#include "app/prompter.h"

void ContractPage::c_insertClick() {
  clearGuide();
  addGuideLine(QStringLiteral(
      "A new dialog will show up.  You need to specify how many contracts you want to insert.  For example, you can "
      "enter 50000 and click the OK button."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "The application will insert these contract records with some random data.  This insertion may take a long "
      "time since it will write the records to the hard disk too.  But it is expected faster than traditional "
      "database system."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "Varnel will start a transaction to insert these records.  Before the transaction has committed, if the "
      "system crashes, Varnel will perform the recovery in the next time you execute this demo.  All effects on "
      "this transaction will be aborted.  You may try this later after this demo."));
  // This default appears in the prompt, and the entered text is later repeated in the guide lines.
  QString entered = tr("50000");
  if (!prompter().inputText(window(), tr("Insert Contract"),
                            tr("How many Contract do you want to insert?"), entered)) {
    return;
  }
  bool ok = false;
  // Text that is not a number stops here with a message, and nothing is selected or started.
  const int n = toInteger(entered, &ok);
  if (!ok) {
    prompter().message(window(), integerConversionError(entered), window()->windowTitle());
    return;
  }
  // Zero or a negative count ends the click quietly.
  if (n <= 0) return;
  window()->setCursor(Qt::WaitCursor);
  // The watch gathers engine failures from the three selects; failedOperation returns true when
  // any of them failed.
  const engineErrorWatch watch;
  contractCursor.select();
  const uint32_t buyers = buyerCursor.select();
  // Products are selected only when buyers exist, so the missing-buyer message is shown first.
  const uint32_t products = buyers == 0 ? 0 : productCursor.select();
  if (failedOperation(watch)) {
    window()->setCursor(Qt::ArrowCursor);
    return;
  }
  if (buyers == 0) {
    prompter().message(window(), tr("No Buyer record."), window()->windowTitle());
    window()->setCursor(Qt::ArrowCursor);
    return;
  }
  if (products == 0) {
    prompter().message(window(), tr("No product record."), window()->windowTitle());
    window()->setCursor(Qt::ArrowCursor);
    return;
  }
  // From here on this thread holds no lock while the insertion thread runs.
  database.commit();
  int result = 0;
  batchEnd outcome = batchEnd::cancelled;
  {
    // The progress form lives in this block, so it is destroyed only after waitForThread returns.
    TProgressForm progress(window(), database);
    // The target is stored before startInsertion so that the worker reads the requested count.
    progress.batch.targetCount.store(n);
    clearGuide();
    addGuideLine(tr("Now, the system is inserting ") + entered + tr(" contract records."));
    addGuideLine(QString());
    addGuideLine(tr("You can press [Cancel] button to cancel this action."));
    progress.startInsertion();
    // The main window's close box stays live: closing asks to cancel.
    activeProgress = &progress;
    Q_EMIT busyChanged(true);
    // The dialog result is kept; Accepted later separates a run that finished from a cancelled
    // one.
    result = prompter().runBeside(&progress);
    Q_EMIT busyChanged(false);
    activeProgress = nullptr;
    // If the window closed while the worker was still inserting, the progress form's button is
    // clicked. waitForThread then blocks until the worker has ended.
    if (progress.threadRunning()) progress.buttonClick();
    progress.waitForThread();
    outcome = progress.outcome();
  }
  database.commit();
  const engineErrorWatch afterWatch;
  // The contracts are selected again so the page and the status line include the new records.
  const uint32_t count = contractCursor.select();
  showCurrentContract();
  if (!failedOperation(afterWatch)) setStatus(tr("Total Contract records: %1").arg(count));
  clearGuide();
  // A failure is reported before the dialog result is checked, because failed work was rolled back
  // whatever the dialog returned.
  if (outcome == batchEnd::failed) {
    addGuideLine(tr("Inserting records has failed: nothing of it has been stored."));
  } else if (result == QDialog::Accepted) {
    addGuideLine(tr("Great! ") + entered +
                 tr(" contract records have been inserted in the database successfully."));
    addGuideLine(QString());
    addGuideLine(QStringLiteral(
        "Varnel uses Excel to print the report.  If you have installed Excel in your system, you can click the "
        "[Print] button.  This program will create an Excel preview window.  Closing the excel will return to this "
        "program."));
    addGuideLine(QString());
    addGuideLine(QStringLiteral(
        "If you do not have Excel, you can use Update, Delete, Delete All buttons to modify these data later.  Now, "
        "click the Query TAB to perform some queries on the database."));
  } else {
    addGuideLine(tr("Inserting records is cancelled."));
  }
  window()->setCursor(Qt::ArrowCursor);
  Q_EMIT workEnded();
}

// This is true only while a progress form is shown and its worker is still running.
bool ContractPage::insertionRunning() const { return activeProgress != nullptr && activeProgress->threadRunning(); }

// This does nothing when no insertion is under way.
void ContractPage::cancelInsertionQuietly() {
  if (activeProgress != nullptr) activeProgress->cancelQuietly();
}
