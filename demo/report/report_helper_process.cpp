/*
 * Runs the helper as a child process and talks to it a line at a time: request writes one joined
 * line and readAnswer waits for one line back and splits it into words. Waits spin a nested event
 * loop so the interface stays live; cancel kills the process group and quits the innermost wait. A
 * timeout, a garbled answer or an exit kills the helper and leaves a reason in lastError_. The
 * helper's standard error goes to a log in the scratch folder, whose tail explains an unexpected
 * end.
 */
#include "report_helper_process.h"

#include "report_protocol.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcessEnvironment>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

QString logTail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Only the last 2000 bytes of the log are read.
  const qint64 keep = 2000;
  if (file.size() > keep) file.seek(file.size() - keep);
  return QString::fromUtf8(file.readAll()).trimmed();
}

}  // namespace

TReportHelperProcess::TReportHelperProcess() = default;

TReportHelperProcess::~TReportHelperProcess() {
  if (running()) kill();
}

QString TReportHelperProcess::scratchPath(const QString& name) const { return scratch_.filePath(name); }

bool TReportHelperProcess::start(const QString& program, const QStringList& arguments, int timeoutMs) {
  if (!scratch_.isValid() || !QDir(scratch_.path()).mkpath("tmp")) {
    lastError_ = "no scratch folder";
    return false;
  }
  // The office's own temporary files go where they are removed with ours.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TMPDIR", scratchPath("tmp"));
  process_.setProcessEnvironment(environment);
  process_.setWorkingDirectory(QDir::currentPath());
  process_.setStandardErrorFile(scratchPath("helper.log"));
  // A group of its own, so a kill reaches whatever the office started.
  process_.setChildProcessModifier([] { ::setsid(); });
  process_.start(program, arguments);
  if (!process_.waitForStarted(timeoutMs)) {
    lastError_ = program + ": " + process_.errorString();
    return false;
  }
  const QStringList answer = readAnswer(timeoutMs);
  // Started only when the helper's first answer is ok ready; a failed read has already killed it.
  return answer.value(0) == "ok" && answer.value(1) == "ready";
}

QStringList TReportHelperProcess::request(const QStringList& words, int timeoutMs) {
  // An empty list means failure, with the reason in lastError_.
  if (!running()) return {};
  std::vector<std::string> raw;
  for (const QString& word : words) raw.push_back(word.toStdString());
  process_.write(QByteArray::fromStdString(report_protocol::join(raw) + "\n"));
  return readAnswer(timeoutMs);
}

template <typename Ready>
bool TReportHelperProcess::waitUntil(Ready ready, int timeoutMs) {
  if (ready()) return true;
  // After a cancel no new loop is started, so a cancelled report unwinds without waiting again.
  if (cancelled_ || process_.state() == QProcess::NotRunning) return false;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  auto check = [&] {
    if (ready() || process_.state() == QProcess::NotRunning) loop.quit();
  };
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, &loop, check);
  QObject::connect(&process_, &QProcess::errorOccurred, &loop, check);
  QObject::connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // A negative timeout is treated as zero, which ends the wait at the next turn of the loop.
  timer.start(std::max(timeoutMs, 0));
  // waiting_ holds the innermost loop so cancel can quit it; the outer one is put back so nested
  // waits unwind in order.
  QEventLoop* outer = std::exchange(waiting_, &loop);
  loop.exec();
  waiting_ = outer;
  return ready();
}

QStringList TReportHelperProcess::readAnswer(int timeoutMs) {
  if (!waitUntil([this] { return process_.canReadLine(); }, timeoutMs)) {
    if (cancelled_) {
      lastError_ = "cancelled";
    } else if (process_.state() != QProcess::NotRunning) {
      lastError_ = "the helper did not answer in time";
    } else {
      lastError_ = "the helper ended: " + logTail(scratchPath("helper.log"));
    }
    kill();
    return {};
  }
  const std::string line = process_.readLine().trimmed().toStdString();
  std::vector<std::string> raw;
  if (!report_protocol::split(line, raw)) {
    lastError_ = "a garbled answer";
    kill();
    return {};
  }
  QStringList words;
  for (const std::string& word : raw) words << QString::fromStdString(word);
  // An error answer is still returned, with its words after "error" kept as lastError_.
  if (words.value(0) == "error") lastError_ = words.mid(1).join(' ');
  return words;
}

void TReportHelperProcess::finish(int timeoutMs) {
  if (!running()) return;
  QDeadlineTimer deadline(timeoutMs);
  request({"quit"}, timeoutMs);
  process_.closeWriteChannel();
  const bool ended =
      waitUntil([this] { return process_.state() == QProcess::NotRunning; }, int(deadline.remainingTime()));
  if (!ended && !cancelled_) lastError_ = "the helper did not end in time";
  // Runs in every case; it does nothing when the helper has already ended.
  kill();
}

void TReportHelperProcess::cancel() {
  cancelled_ = true;
  lastError_ = "cancelled";
  kill();
  if (waiting_) waiting_->quit();
}

void TReportHelperProcess::kill() {
  if (process_.state() == QProcess::NotRunning) return;
  const qint64 pid = process_.processId();
  // A negative pid signals the whole group, reaching anything the office started.
  if (pid > 0) ::kill(-pid_t(pid), SIGKILL);
  process_.kill();
  // Waits at most five seconds for the process to be reaped.
  process_.waitForFinished(5000);
}
