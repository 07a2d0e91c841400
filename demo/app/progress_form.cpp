/*
 * A progress dialog for bulk contract insertion. startInsertion sets batch.running to 1 and starts
 * a std::thread that runs runContractBatch with this form as its observer. Cancel, Escape and the
 * close button only set running to 0. The thread's reports arrive as queued calls on the window's
 * thread, and the finished report joins the thread, shows the outcome and closes the dialog. done,
 * reject and closeEvent refuse to close while the thread is joinable and not yet joined.
 */
#include "app/progress_form.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/demo_database.h"
#include "app/demo_fonts.h"
#include "app/form_controls.h"
#include "app/prompter.h"

TProgressForm::TProgressForm(QWidget* owner, TDemoDatabase& database) : QDialog(owner), database(database) {
  setObjectName(QStringLiteral("ProgressForm"));
  setWindowTitle(tr("Insert record progress"));
  setFont(formFont());
  resize(503, 219);
  move(53, 222);
  QFont big = font();
  // The two top labels use a 16-pixel font.
  big.setPixelSize(16);
  Label1 = makeLabel(this, "Progress:", {24, 24, 90, 24}, "Label1");
  Label1->setFont(big);
  status = makeLabel(this, "status", {118, 24, 360, 24}, "status");
  status->setFont(big);
  Label2 = makeLabel(this, "0%", {24, 84, 30, 16}, "Label2");
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(58, 80, 380, 24);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  Label3 = makeLabel(this, "100%", {444, 84, 40, 16}, "Label3");
  button = makeButton(this, "button", "&Cancel", {214, 140, 75, 25});
  connect(button, &QPushButton::clicked, this, &TProgressForm::buttonClick);
}

TProgressForm::~TProgressForm() {
  // Never left running behind the window: a thread still at work is
  // cancelled and waited for.
  if (worker.joinable()) {
    batch.running.store(0);
    worker.join();
  }
}

void TProgressForm::startInsertion() {
  batch.running.store(1);
  status->setText(tr("Inserting records ..."));
  // The lambda captures this, so the form must outlive the thread; the destructor's join ensures
  // that.
  worker = std::thread([this] { runContractBatch(database, batch, *this); });
}

void TProgressForm::waitForThread() {
  if (worker.joinable()) worker.join();
  // Marks the thread as joined, so threadRunning turns false and done, reject and closeEvent may
  // close the dialog.
  ended = true;
}

void TProgressForm::buttonClick() { batch.running.store(0); }

void TProgressForm::cancelQuietly() {
  quiet = true;
  buttonClick();
}

void TProgressForm::done(int result) {
  // Any call made before the thread is joined is ignored; the finished handler joins first, so its
  // own done call goes through.
  if (threadRunning()) return;  // only the thread's end closes the window
  QDialog::done(result);
}

void TProgressForm::reject() {
  if (threadRunning()) {
    buttonClick();
    return;
  }
  QDialog::reject();
}

void TProgressForm::closeEvent(QCloseEvent* event) {
  if (threadRunning()) {
    buttonClick();
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// ---- reports of the insertion thread, handed to the window's thread --------

void TProgressForm::progress(int percent) {
  // With a functor and a queued connection, the lambda runs later in this object's thread, so
  // widgets are touched only there.
  QMetaObject::invokeMethod(
      this,
      [this, percent] {
        ProgressBar1->setValue(percent);
        // Only changed on the window's thread, so a plain int is enough.
        reports += 1;
      },
      Qt::QueuedConnection);
}

void TProgressForm::writing(int32_t inserted) {
  QMetaObject::invokeMethod(
      this, [this, inserted] { status->setText(tr("Writing %1 records.").arg(inserted)); },
      Qt::QueuedConnection);
}

void TProgressForm::rollingBack() {
  QMetaObject::invokeMethod(this, [this] { status->setText(tr("Rolling back")); }, Qt::QueuedConnection);
}

void TProgressForm::finished(batchEnd how, int32_t inserted) {
  // Stored at once, so outcome() is correct even before the queued call below has run.
  end.store(how);
  QMetaObject::invokeMethod(
      this,
      [this, how, inserted] {
        // Joins first, so threadRunning is false when done is called at the end.
        waitForThread();
        switch (how) {
          case batchEnd::committed:
            prompter().message(this, tr("%1 contracts have been inserted successfully.").arg(inserted), tr("Done"));
            break;
          case batchEnd::cancelled:
            // quiet, set by cancelQuietly, suppresses only the message for a cancelled batch.
            if (quiet) break;
            prompter().message(this, tr("Inserting records has been rollbacked successfully"), tr("Done"));
            break;
          case batchEnd::failed:
            // The engine's own message says what went wrong; nothing of the
            // batch was kept.
            showPendingEngineErrors();
            break;
        }
        // A committed batch closes with Accepted; a cancelled or failed one closes with Rejected.
        done(how == batchEnd::committed ? QDialog::Accepted : QDialog::Rejected);
      },
      Qt::QueuedConnection);
}
