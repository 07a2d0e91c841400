#include "app/demo_database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QMetaObject>
#include <QApplication>
#include <QStringList>
#include <mutex>

#include "app/prompter.h"

namespace {

thread_local uint64_t errorsOnThread = 0;

std::mutex pendingMutex;
QStringList pending;  // lines not shown yet, oldest first, no repeats
QStringList fromOtherThreads;  // of them, those met off the window thread
bool showing = false;  // window thread only
// The line last shown and when its box closed: painting a damaged row
// meets the same error again at once, and must not raise box after box.
QString lastShown;
QElapsedTimer sinceShown;

// `fromOperation`: an action that failed asks for its error to be shown,
// which it is even when the same line was shown a moment ago.
void showPending(bool fromOperation) {
  if (showing) return;  // the box on screen shows the rest when it closes
  showing = true;
  for (;;) {
    QString line;
    bool otherThread = false;
    {
      std::lock_guard<std::mutex> guard(pendingMutex);
      if (pending.isEmpty()) break;
      line = pending.front();
      otherThread = fromOtherThreads.contains(line);
    }
    // A worker's error is its whole operation's: always shown.
    const bool repeat = !fromOperation && !otherThread && line == lastShown && sinceShown.isValid() && sinceShown.elapsed() < 2000;
    if (!repeat) {
      prompter().ask(QApplication::activeWindow(), line, QCoreApplication::translate("TDemoDatabase", "Varnel Demo"),
                     QMessageBox::Critical, QMessageBox::Ok);
      lastShown = line;
      sinceShown.start();
    }
    std::lock_guard<std::mutex> guard(pendingMutex);
    pending.removeOne(line);
    fromOtherThreads.removeOne(line);
  }
  showing = false;
}

}  // namespace

uint64_t engineErrorsOnThisThread() { return errorsOnThread; }

void TDemoDatabase::reportError(int kind, const char* message, int argument) {
  errorsOnThread += 1;
  QString line;
  {
    // The standard handler records the line it wrote; holding the lock
    // across both steps keeps another thread's line out from between them.
    static std::mutex reportMutex;
    std::lock_guard<std::mutex> guard(reportMutex);
    clearLastError();
    varnel::varnelDatabase::reportError(kind, message, argument);
    line = QString::fromStdString(lastErrorMessage());
  }
  if (line.isEmpty()) return;
  {
    std::lock_guard<std::mutex> guard(pendingMutex);
    if (pending.contains(line)) return;
    pending << line;
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() != app->thread()) fromOtherThreads << line;
  }
  // Never a window from inside the engine: the box waits for the event loop.
  if (QCoreApplication::instance() != nullptr) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { showPending(false); }, Qt::QueuedConnection);
  }
}

void showPendingEngineErrors() { showPending(true); }
