// The demo's database object (the program's entry owns it and hands it to
// the main window) and the demo's own error handler on it: every
// engine error, whatever thread meets it, reaches the user in a message box
// on the window thread, and the thread that met it can tell that its
// operation failed.
#pragma once
#include <cstdint>
#include <functional>
#include <QString>

#include "varnel/database.h"

class TDemoDatabase : public varnel::varnelDatabase {
 public:
  // Read and write access, 1 MiB to start, growing by 4 MiB, room for
  // 524288 object ids, one scan thread.
  TDemoDatabase() : varnel::varnelDatabase(varnel::dbAllAccess, 1048576, 4194304, 524288, 1) {}
  // Writes the line to standard error as the standard handler does, counts
  // the error for the calling thread and hands the line to the window
  // thread, which shows it once control is back in its event loop.
  void reportError(int kind, const char* message = nullptr, int argument = 0) override;
};

// Errors reported on the calling thread since it started.
uint64_t engineErrorsOnThisThread();

// Watches the calling thread for engine errors from its construction on:
// an operation that met one never reports success.
class engineErrorWatch {
 public:
  engineErrorWatch() : start(engineErrorsOnThisThread()) {}
  bool failed() const { return engineErrorsOnThisThread() != start; }

 private:
  uint64_t start;
};

// Engine error lines waiting for the window thread, shown now, by the action
// that met them. Lines met again while one is on screen are not repeated;
// left to the event loop, neither is a line shown a moment ago (a damaged
// row met again by every repaint).
void showPendingEngineErrors();
