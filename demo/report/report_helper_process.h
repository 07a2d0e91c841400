#pragma once
// The spreadsheet helper as a child process: one request line out, one answer
// line back, each within a time limit. A helper that misses its limit or is
// cancelled is killed with everything it started, so a hung office never
// hangs the demo. Waits run the event loop: windows keep painting and a
// Cancel button can be clicked while the helper works.
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class QEventLoop;

class TReportHelperProcess {
 public:
  TReportHelperProcess();
  TReportHelperProcess(const TReportHelperProcess&) = delete;
  TReportHelperProcess& operator=(const TReportHelperProcess&) = delete;
  ~TReportHelperProcess();

  // Starts the helper in the working directory and waits for "ok ready".
  bool start(const QString& program, const QStringList& arguments, int timeoutMs);
  // The answer's words, or an empty list when the helper is gone, silent or
  // cancelled (it is then killed, and every later request fails at once).
  QStringList request(const QStringList& words, int timeoutMs);
  // Asks the helper to quit and waits for its end; kills it when it lingers.
  void finish(int timeoutMs);
  // Kills the helper now, even a stopped one, and ends any wait at once.
  void cancel();

  bool running() const { return process_.state() != QProcess::NotRunning; }
  bool cancelled() const { return cancelled_; }
  qint64 processId() const { return process_.processId(); }
  // A folder private to this helper's run, removed with this object.
  QString scratchPath(const QString& name) const;
  // The reason of the last failure, for the log.
  QString lastError() const { return lastError_; }

 private:
  QStringList readAnswer(int timeoutMs);
  // Runs the event loop until `ready` holds, the helper ends, the time is up
  // or the wait is cancelled; true when `ready` holds.
  template <typename Ready>
  bool waitUntil(Ready ready, int timeoutMs);
  void kill();

  QTemporaryDir scratch_;
  QProcess process_;
  QString lastError_;
  QEventLoop* waiting_ = nullptr;
  bool cancelled_ = false;
};
