#include "app/demo_database.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QApplication>
#include <QStringList>
#include <mutex>

#include "app/prompter.h"

namespace {

// Read and write access, 1 MiB to start, growing by 4 MiB, room for 524288
// object ids, one scan thread.
TDemoDatabase database(varnel::dbAllAccess, 1048576, 4194304, 524288, 1);

thread_local uint64_t errorsOnThread = 0;

std::mutex pendingMutex;
QStringList pending;  // lines not shown yet, oldest first, no repeats
bool showing = false;  // window thread only

}  // namespace

TDemoDatabase& demoDatabase() { return database; }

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
  }
  // Never a window from inside the engine: the box waits for the event loop.
  if (QCoreApplication::instance() != nullptr) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { showPendingEngineErrors(); }, Qt::QueuedConnection);
  }
}

void showPendingEngineErrors() {
  if (showing) return;  // the box on screen shows the rest when it closes
  showing = true;
  for (;;) {
    QString line;
    {
      std::lock_guard<std::mutex> guard(pendingMutex);
      if (pending.isEmpty()) break;
      line = pending.front();
    }
    prompter().ask(QApplication::activeWindow(), line, QCoreApplication::translate("TDemoDatabase", "Varnel Demo"),
                   QMessageBox::Critical, QMessageBox::Ok);
    std::lock_guard<std::mutex> guard(pendingMutex);
    pending.removeOne(line);
  }
  showing = false;
}
