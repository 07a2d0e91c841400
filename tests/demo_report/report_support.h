#pragma once
// Test doubles and readers for the contract report's tests: a user interface
// that records what the user would see, a working folder of its own, fake
// helpers, and a reader of the saved workbook that uses the office itself.
#include "report_ui.h"

#include <QMap>
#include <QPair>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

class TReportBusyForm;

// Records every message as "box:<caption>:<type>:<text>" or
// "message:<text>", the preview as "preview", and the busy window's texts;
// the preview's PDF is loaded into the real preview window.
class RecordingUi : public TReportUi {
 public:
  int messageBox(QWidget* parent, const QString& text, const QString& caption, int type) override;
  void showMessage(QWidget* parent, const QString& text) override;
  void preview(QWidget* parent, const QString& pdfPath) override;
  // Records each step's text, then shows the real busy window.
  void showBusy(QWidget* parent, const QString& text, std::function<void()> onCancel) override;

  QStringList events;
  QStringList busySteps;
  int previewPages = -1;
  QString previewText;
  // When set, the preview window is shown and captured into this file.
  QString screenshotPath;
};

// Looks at the screen every few milliseconds while a report runs, as a user
// would: records each text the busy window shows and whether the busy
// cursor is up, and calls onBusy with the window each time it looks.
class BusyWatcher {
 public:
  BusyWatcher();
  QStringList texts;
  bool busyCursorSeen = false;
  std::function<void(TReportBusyForm&)> onBusy;

 private:
  QTimer timer_;
};

// The visible busy window, or null.
TReportBusyForm* visibleBusyWindow();

// A temporary folder made the working directory for the test's lifetime.
class WorkingFolder {
 public:
  WorkingFolder();
  ~WorkingFolder();
  QString path(const QString& name) const { return dir_.filePath(name); }
  // Every entry of the folder, hidden ones included, sorted.
  QStringList entries() const;

 private:
  QTemporaryDir dir_;
  QString previous_;
};

QByteArray fileBytes(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);
// An executable shell script with the given body.
bool writeScript(const QString& path, const QByteArray& body);
// The state letter of /proc/<pid>/stat ('T' for stopped), or 0 when gone.
char processState(qint64 pid);
// The processes this one started (any thread) that are still there.
QList<qint64> childProcesses();
// True when the process has ended (gone, or a zombie waiting for its parent).
bool processGone(qint64 pid);

struct SheetCell {
  QString type;   // the office's value type: "float", "string", ...
  QString value;  // the number of a float cell
  QString text;   // the text shown
};
using SheetCells = QMap<QPair<int, int>, SheetCell>;  // (row, column) from 1

// Converts a document with the office itself into outDir; output is the
// converted file's path.
bool convertWithOffice(const QString& input, const QString& format, const QString& outDir, QString& output,
                       QString& reason);

// Converts a workbook into the office's flat XML with the office itself and
// reads the first sheet's cells; false with a reason on failure.
bool readFirstSheet(const QString& workbook, SheetCells& cells, QString& reason);
