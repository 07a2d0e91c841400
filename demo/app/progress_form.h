// The progress window of a bulk contract insertion: the bar, the status
// text and Cancel, while the insertion thread works. The thread never
// touches the window: what it reports arrives here as queued calls, and the
// window closes only after the thread has ended its transaction.
#pragma once
#include <QDialog>
#include <atomic>
#include <thread>

#include "app/contract_insertion.h"

class QCloseEvent;
class TDemoDatabase;
class QLabel;
class QProgressBar;
class QPushButton;

class TProgressForm : public QDialog, private contractBatchObserver {
  Q_OBJECT

 public:
  // The insertion runs on `database`.
  TProgressForm(QWidget* owner, TDemoDatabase& database);
  ~TProgressForm() override;

  QLabel* Label1 = nullptr;
  QLabel* status = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QPushButton* button = nullptr;

  // targetCount (set before the start; the number inserted at the end) and
  // running.
  contractBatch batch;

  // Starts the insertion thread on the demo's database.
  void startInsertion();
  void buttonClick();  // Cancel
  // Cancel for a program that is closing: the rollback's message is not
  // shown.
  void cancelQuietly();
  // Progress reports delivered so far (the bar's moves).
  int progressReports() const { return reports; }
  bool threadRunning() const { return worker.joinable() && !ended; }

  // How the batch ended, once the thread is done.
  batchEnd outcome() const { return end.load(); }
  // Waits for the insertion thread to end (after a Cancel, say).
  void waitForThread();

  void done(int result) override;
  void reject() override;  // Escape: as Cancel while the thread runs

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void progress(int percent) override;
  void writing(int32_t inserted) override;
  void rollingBack() override;
  void finished(batchEnd end, int32_t inserted) override;

  TDemoDatabase& database;
  std::thread worker;
  bool ended = false;
  bool quiet = false;
  std::atomic<batchEnd> end{batchEnd::cancelled};
  int reports = 0;
};
