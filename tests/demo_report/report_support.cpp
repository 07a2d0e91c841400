/*
 * Test doubles and readers for the contract report tests, built on Qt and on the machine's /proc
 * and soffice. RecordingUi replaces the report's user interface: it logs each message as a string,
 * loads each preview PDF into the real preview form, and collects the PDF's text. BusyWatcher
 * polls the top-level widgets every 20 ms while the event loop runs, noting the busy window's
 * texts and the busy cursor. WorkingFolder makes a temporary folder the current directory for its
 * lifetime. The /proc readers list this process's children and their states, and readFirstSheet
 * has soffice convert a workbook to flat XML, then parses the first table into cells keyed by
 * (row, column).
 */
#include "report_support.h"

#include "report_busy.h"
#include "report_preview.h"

#include <QApplication>
#include <QCursor>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QXmlStreamReader>

// Always answers 1, whatever the type, so the report goes on as if the first button had been
// pressed; caption, type and text are logged in that order.
int RecordingUi::messageBox(QWidget*, const QString& text, const QString& caption, int type) {
  events << QString("box:%1:%2:%3").arg(caption).arg(type).arg(text);
  return 1;
}

void RecordingUi::showMessage(QWidget*, const QString& text) { events << "message:" + text; }

// "preview" is logged before loading, so a PDF the form cannot load still shows up in events while
// previewPages stays at -1.
void RecordingUi::preview(QWidget* parent, const QString& pdfPath) {
  events << "preview";
  TReportPreviewForm form(parent);
  if (!form.load(pdfPath)) return;
  previewPages = form.pageCount();
  // A separate QPdfDocument reads the text, one line break after each page, so tests can search it
  // for the values the report wrote.
  QPdfDocument document;
  document.load(pdfPath);
  for (int page = 0; page < document.pageCount(); ++page) previewText += document.getAllText(page).text() + "\n";
  // Without a screenshot path the form is never shown, and the preview adds no waiting to the
  // test.
  if (screenshotPath.isEmpty()) return;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return;
  QTest::qWait(500);  // the view renders its pages in the background
  QPixmap shot = form.screen()->grabWindow(form.winId());
  // When the screen grab comes back null or narrower than 10 pixels, the widget is rendered by
  // itself instead.
  if (shot.isNull() || shot.width() < 10) shot = form.grab();
  shot.save(screenshotPath);
}

// The timer only fires while an event loop runs, so the watcher sees the busy window only during
// the report's own waits; it keeps polling until the watcher is destroyed.
BusyWatcher::BusyWatcher() {
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    TReportBusyForm* busy = visibleBusyWindow();
    if (!busy) return;
    // On an empty list value(-1) gives an empty string, so the first non-empty text is added; a
    // text equal to the last recorded one is dropped, so each change is listed once.
    if (texts.value(texts.size() - 1) != busy->text()) texts << busy->text();
    if (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor)
      busyCursorSeen = true;
    if (onBusy) onBusy(*busy);
  });
  timer_.start(20);
}

// Returns the first visible TReportBusyForm among the top-level widgets; hidden or destroyed forms
// don't count.
TReportBusyForm* visibleBusyWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* busy = qobject_cast<TReportBusyForm*>(widget); busy && busy->isVisible()) return busy;
  return nullptr;
}

void RecordingUi::showBusy(QWidget* parent, const QString& text, std::function<void()> onCancel) {
  // Same rule as in BusyWatcher: a step repeating the last recorded text is not added again.
  if (busySteps.value(busySteps.size() - 1) != text) busySteps << text;
  TReportUi::showBusy(parent, text, std::move(onCancel));
}

// previous_ is read before the body switches the directory; dir_ outlives the destructor body, so
// the old directory is current again before the temporary folder is deleted.
WorkingFolder::WorkingFolder() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }

WorkingFolder::~WorkingFolder() { QDir::setCurrent(previous_); }

QStringList WorkingFolder::entries() const {
  // Hidden and system entries are included so lock files and other dot files left by the office
  // show up; sorting by name keeps comparisons with fixed lists stable.
  return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name);
}

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  // A file that cannot be opened and an empty file both give an empty array.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // Truncate makes shorter content replace the old file whole; success also needs every byte to
  // have been written.
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool writeScript(const QString& path, const QByteArray& body) {
  // The owner-only read, write and execute bits are set after writing, so the script can be
  // started directly as a helper path.
  return writeFile(path, "#!/bin/sh\n" + body) &&
         QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

char processState(qint64 pid) {
  QFile stat(QString("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // The command name in stat sits in parentheses and may itself contain spaces or ')', so the last
  // ')' is searched; the state letter is two characters on, past the space, e.g. "812 (sh) S 1 …"
  // gives 'S'.
  const int close = line.lastIndexOf(')');
  // A missing ')' or a line ending right after it gives 0, the same as a process that is gone.
  return close < 0 || close + 2 >= line.size() ? 0 : line.at(close + 2);
}

QList<qint64> childProcesses() {
  QList<qint64> children;
  // Each thread has its own children file, so all threads are read; the spaces in those files
  // split the pids.
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    for (const QByteArray& pid : fileBytes("/proc/self/task/" + task + "/children").split(' '))
      if (pid.trimmed().toLongLong() > 0) children << pid.trimmed().toLongLong();
  return children;
}

bool processGone(qint64 pid) {
  const char state = processState(pid);
  // A zombie has already exited and only waits to be reaped, so it counts as gone.
  return state == 0 || state == 'Z';
}

namespace {

// Reads the cells of the first table of a flat spreadsheet file.
bool parseFirstTable(const QString& path, SheetCells& cells, QString& reason) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    reason = "no converted file " + path;
    return false;
  }
  QXmlStreamReader xml(&file);
  // row is the 1-based number given to the current row's cells, rowsSeen counts rows with their
  // repeats, and tables counts table starts.
  int row = 0, rowsSeen = 0, column = 0, tables = 0;
  while (!xml.atEnd()) {
    xml.readNext();
    // Reading stops at the first table's end element, so later sheets are never parsed.
    if (xml.isEndElement() && xml.name() == u"table" && tables == 1) break;
    if (!xml.isStartElement()) continue;
    const auto attributes = xml.attributes();
    if (xml.name() == u"table") {
      ++tables;
    } else if (tables != 1) {
      // Everything outside the first table, before it or nested elsewhere, is skipped.
      continue;
    } else if (xml.name() == u"table-row") {
      // Cells of a repeated row are recorded for its first copy.
      row = rowsSeen + 1;
      // Example: after four rows, a row repeated 3 times gets row 5 and sets rowsSeen to 7, so the
      // next row is row 8.
      rowsSeen += qMax(1, attributes.value("table:number-rows-repeated").toInt());
      column = 0;
    } else if (xml.name() == u"table-cell" || xml.name() == u"covered-table-cell") {
      const int repeated = qMax(1, attributes.value("table:number-columns-repeated").toInt());
      const int first = column + 1;
      // Example: at column 2, a cell repeated 3 times gives first 3 and leaves column at 5, so
      // columns 3 to 5 get the same cell.
      column += repeated;
      SheetCell cell{attributes.value("office:value-type").toString(), attributes.value("office:value").toString(),
                     {}};
      // The cell's paragraphs, one per line.
      QStringList paragraphs;
      // readNextStartElement walks the cell's children up to the cell's end tag, so the outer loop
      // goes on after the cell; any child other than a paragraph is skipped whole.
      while (xml.readNextStartElement()) {
        if (xml.name() == u"p")
          paragraphs << xml.readElementText(QXmlStreamReader::IncludeChildElements);
        else
          xml.skipCurrentElement();
      }
      cell.text = paragraphs.join('\n');
      // Cells without a value type are not stored, though the column still moves on, so a missing
      // key means an empty cell.
      if (!cell.type.isEmpty())
        for (int c = first; c <= column; ++c) cells[{row, c}] = cell;
    }
  }
  if (xml.hasError()) {
    reason = xml.errorString();
    return false;
  }
  return true;
}

}  // namespace

bool convertWithOffice(const QString& input, const QString& format, const QString& outDir, QString& output,
                       QString& reason) {
  // The scratch folder holds a throwaway home and profile and is deleted when the function
  // returns.
  QTemporaryDir scratch;
  QDir(scratch.path()).mkpath("home");
  // The report's helper made a profile already; a copy spares the office
  // building one from scratch.
  const QString helperProfile = QDir::homePath() + "/.cache/varnel/office-profile";
  // The copy's result is not checked; without a profile the office builds a fresh one inside
  // scratch.
  if (QDir(helperProfile).exists()) QProcess::execute("cp", {"-a", helperProfile, scratch.filePath("profile")});
  QProcess office;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // HOME is pointed into scratch, so the office keeps nothing in the real home folder.
  environment.insert("HOME", scratch.filePath("home"));
  office.setProcessEnvironment(environment);
  // Merged channels put the office's error output into the text read for the reason below.
  office.setProcessChannelMode(QProcess::MergedChannels);
  office.start("soffice", {"--headless", "--norestore", "--nolockcheck",
                           "-env:UserInstallation=file://" + scratch.filePath("profile"), "--convert-to", format,
                           "--outdir", outDir, input});
  // Waits up to 180 seconds; on timeout the process is killed and waited for, so it is reaped
  // before the temporary folder goes away.
  if (!office.waitForFinished(180000)) {
    office.kill();
    office.waitForFinished();
    reason = "the office did not convert " + input;
    return false;
  }
  // The file name is the input's name without its last suffix, plus the format up to any ':'; e.g.
  // "contract.xls" with "fods" gives "contract.fods".
  output = QDir(outDir).filePath(QFileInfo(input).completeBaseName() + "." + format.section(':', 0, 0));
  // The office can exit without writing the file; its merged output then becomes the reason.
  if (!QFile::exists(output)) {
    reason = "conversion failed: " + QString::fromLocal8Bit(office.readAll());
    return false;
  }
  return true;
}

bool readFirstSheet(const QString& workbook, SheetCells& cells, QString& reason) {
  QTemporaryDir out;
  QString converted;
  // The converted file lives in out and is parsed before out is deleted on return.
  return convertWithOffice(workbook, "fods", out.path(), converted, reason) &&
         parseFirstTable(converted, cells, reason);
}
