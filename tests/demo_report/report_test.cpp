// The contract report end to end: the real helper and office, a real
// workbook in a working folder of its own, the real preview window, offscreen.
#include "contract_report.h"
#include "report_busy.h"
#include "report_preview.h"
#include "report_protocol.h"
#include "report_support.h"
#include "varnel_excel.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QMessageBox>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdlib>

#include <signal.h>
#include <unistd.h>

namespace {

// The exact strings RecordingUi logs for the report's two failure messages, in its box: and
// message: formats.
const QString workbookMessage = "box:Error:17:Could not open the workbook!!";
const QString officeMessage = "message:Cannot open the Excel.";
// A template path that cannot exist, so no workbook can be copied from it.
const QString noTemplate = "/nonexistent/contract.xls";

TContractReportValues sampleValues() {
  TContractReportValues values;
  values.id = 4711;
  values.deliveryStamp = QDateTime(QDate(2026, 12, 16), QTime(12, 0)).toSecsSinceEpoch();
  values.quantity = 750;
  // This price needs more than 32 bits, so a 32-bit path anywhere on the way to the cell would
  // change it.
  values.price = 123456789012;
  // Texts the office would otherwise take for a formula or a number.
  values.productName = QString::fromUtf8("Bolt \"M8\", 100% st\u00e4hl");
  values.buyerName = "=1+2";
  return values;
}

// A minimal flat spreadsheet: one table holding the string "plain" in its first cell, with no
// value formats anywhere.
const QByteArray plainWorkbook = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet><table:table table:name="Plain"><table:table-row>
  <table:table-cell office:value-type="string"><text:p>plain</text:p></table:table-cell>
 </table:table-row></table:table></office:spreadsheet></office:body>
</office:document>
)";

// A one-page PDF drawn by Qt, for the preview window alone.
QString writeSamplePdf(const QString& path) {
  QPdfWriter writer(path);
  QPainter painter(&writer);
  painter.drawText(QRect(0, 0, 4000, 1000), "Contract 4711");
  // end() finishes the PDF before its path is returned for loading.
  painter.end();
  return path;
}

}  // namespace

class ReportTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir home_;
  // Timeouts of one to two seconds, used where the helper is meant to fail, so such tests end
  // quickly.
  TReportOptions fastFailing_;

 private slots:
  void initTestCase() {
    // The helper keeps its office profile under the home folder.
    QVERIFY(home_.isValid());
    // With HOME at home_ and XDG_CACHE_HOME unset, every ~/.cache/varnel/office-profile path built
    // from QDir::homePath() in these tests lies under home_.
    qputenv("HOME", home_.path().toLocal8Bit());
    qunsetenv("XDG_CACHE_HOME");
    QVERIFY(QFile::exists(VARNEL_CONTRACT_TEMPLATE));
    fastFailing_.startTimeoutMs = 2000;
    fastFailing_.stepTimeoutMs = 1000;
    fastFailing_.quitTimeoutMs = 1000;
  }

  void protocolCarriesAnyText_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("spaces and percent") << QByteArray("50 % off  ");
    QTest::newRow("line breaks") << QByteArray("a\nb\r\nc");
    QTest::newRow("utf-8 and high bytes") << QByteArray("st\xc3\xa4hl \xff\x01");
    QTest::newRow("path") << QByteArray("/tmp/a b/contract.xls");
  }
  // join must escape whatever would break the line, so the result has no newline and split gives
  // back the exact bytes, including empty text, CR/LF and invalid UTF-8; three words in, three
  // out.
  void protocolCarriesAnyText() {
    QFETCH(QByteArray, raw);
    const std::string line = report_protocol::join({"cell", raw.toStdString(), "x"});
    QVERIFY(line.find('\n') == std::string::npos);
    std::vector<std::string> words;
    QVERIFY(report_protocol::split(line, words));
    QCOMPARE(int(words.size()), 3);
    QCOMPARE(QByteArray::fromStdString(words[1]), raw);
  }

  // Each input ends in a bad escape: one digit then the end, two non-hex characters, or a bare
  // '%'; split must reject all of them.
  void protocolRejectsBadEscapes() {
    std::vector<std::string> words;
    QVERIFY(!report_protocol::split("cell %4", words));
    QVERIFY(!report_protocol::split("cell %zz", words));
    QVERIFY(!report_protocol::split("cell abc%", words));
  }

  void dateFollowsTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("en_US") << "en_US" << "12/16/26";
    QTest::newRow("de_DE") << "de_DE" << "16.12.26";
    QTest::newRow("en_GB") << "en_GB" << "16/12/2026";
  }
  void dateFollowsTheLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    // 00:30 local time, so the text must come from the local date, the 16th; the second comparison
    // pins reportDateText to the locale's short date format.
    const qint64 stamp = QDateTime(QDate(2026, 12, 16), QTime(0, 30)).toSecsSinceEpoch();
    QCOMPARE(reportDateText(stamp, QLocale(locale)), expected);
    QCOMPARE(reportDateText(stamp, QLocale(locale)), QLocale(locale).toString(QDate(2026, 12, 16), QLocale::ShortFormat));
  }

  void reportRoundTrip() {
    WorkingFolder folder;
    QVERIFY(QFile::copy(VARNEL_CONTRACT_TEMPLATE, folder.path("contract.xls")));
    RecordingUi ui;
    ui.screenshotPath = qEnvironmentVariable("VARNEL_REPORT_SCREENSHOT");
    const TContractReportValues values = sampleValues();

    // With a null parent the report still has to show its preview and save the workbook.
    QVERIFY(printContractReport(values, nullptr, ui));

    // "preview" alone means no message box or message came up during a successful run.
    QCOMPARE(ui.events, QStringList{"preview"});
    QCOMPARE(ui.previewPages, 1);
    // The text comes from the PDF the report produced, so it checks both the template's label and
    // the filled id.
    QVERIFY2(ui.previewText.contains("4711") && ui.previewText.contains("Contract No:"), qPrintable(ui.previewText));
    // Nothing of the office is left beside the workbook.
    QCOMPARE(folder.entries(), QStringList{"contract.xls"});

    SheetCells cells;
    QString reason;
    // Cells are read back through the office's own conversion, so the checks see the workbook as
    // the office reads it.
    QVERIFY2(readFirstSheet(folder.path("contract.xls"), cells, reason), qPrintable(reason));
    // Column 3 holds the values, rows 5 to 10: id, date, quantity, price, product and buyer; float
    // cells compare their stored number, and a null text skips the text check.
    auto expectCell = [&](int row, const QString& type, const QString& value, const QString& text) {
      const SheetCell cell = cells.value({row, 3});
      QCOMPARE(cell.type, type);
      if (type == "float") QCOMPARE(cell.value, value);
      if (!text.isNull()) QCOMPARE(cell.text, text);
    };
    expectCell(5, "float", "4711", {});
    expectCell(6, "string", {}, reportDateText(values.deliveryStamp));
    expectCell(7, "float", "750", {});
    expectCell(8, "float", "123456789012", {});
    expectCell(9, "string", {}, values.productName);
    // The formula-like buyer name stays a string cell holding its literal text, not the computed
    // 3.
    expectCell(10, "string", {}, "=1+2");
    // The layout around the values is the template's.
    QCOMPARE(cells.value({5, 2}).text, QString("Contract No:"));
    QCOMPARE(cells.value({10, 2}).text, QString("Buyer Name:"));
    QCOMPARE(cells.value({2, 2}).text, QString("Contract"));

    // A second report into the workbook the first one saved: a contract
    // without product and buyer leaves those two cells empty.
    TContractReportValues second = values;
    second.id = 4712;
    second.productName.clear();
    second.buyerName.clear();
    ui.screenshotPath.clear();
    // This run writes into the workbook the first run saved, so stale values in rows 9 and 10
    // would show if the report did not clear them.
    QVERIFY(printContractReport(second, nullptr, ui));
    cells.clear();
    QVERIFY2(readFirstSheet(folder.path("contract.xls"), cells, reason), qPrintable(reason));
    expectCell(5, "float", "4712", {});
    expectCell(7, "float", "750", {});
    // The cells are absent because parseFirstTable drops cells without a value type, which empty
    // cells lack.
    QVERIFY(!cells.contains({9, 3}));
    QVERIFY(!cells.contains({10, 3}));
    QCOMPARE(folder.entries(), QStringList{"contract.xls"});
  }

  // A workbook whose value cells carry no format (a user's own layout):
  // names still arrive as text, whatever they look like.
  void plainCellsKeepTheirTypes() {
    WorkingFolder folder;
    QTemporaryDir scratch;
    // The flat file is named contract.fods, so the conversion writes contract.xls straight into
    // the working folder.
    QVERIFY(writeFile(scratch.filePath("contract.fods"), plainWorkbook));
    QString converted, reason;
    QVERIFY2(convertWithOffice(scratch.filePath("contract.fods"), "xls", folder.path("."), converted, reason),
             qPrintable(reason));
    TContractReportValues values = sampleValues();
    values.productName = "007";
    values.buyerName = "=SUM(1;2)";
    RecordingUi ui;
    QVERIFY(printContractReport(values, nullptr, ui));
    SheetCells cells;
    QVERIFY2(readFirstSheet(folder.path("contract.xls"), cells, reason), qPrintable(reason));
    // The numbers are still floats, while "007" keeps its leading zeros and "=SUM(1;2)" stays
    // text.
    QCOMPARE(cells.value({5, 3}).type, QString("float"));
    QCOMPARE(cells.value({8, 3}).value, QString("123456789012"));
    QCOMPARE(cells.value({9, 3}).type, QString("string"));
    QCOMPARE(cells.value({9, 3}).text, QString("007"));
    QCOMPARE(cells.value({10, 3}).type, QString("string"));
    QCOMPARE(cells.value({10, 3}).text, QString("=SUM(1;2)"));
    // The user's own cell is still there, so the report filled the layout rather than replacing
    // it.
    QCOMPARE(cells.value({1, 1}).text, QString("plain"));
  }

  void missingWorkbookWithoutTemplate() {
    WorkingFolder folder;
    TReportOptions options;
    options.templatePath = noTemplate;
    RecordingUi ui;
    QVERIFY(!printContractReport(sampleValues(), nullptr, ui, options));
    // Both messages come up, and the empty folder listing shows nothing was created.
    QCOMPARE(ui.events, (QStringList{workbookMessage, officeMessage}));
    QCOMPARE(folder.entries(), QStringList{});
  }

  // A folder without a workbook gets a copy of the template; whatever of the
  // user's is there is never replaced.
  void workbookProvided_data() {
    QTest::addColumn<QString>("present");
    QTest::addColumn<bool>("withTemplate");
    QTest::addColumn<bool>("provided");
    // Only an empty folder with a missing template gives false; anything at the path, even a
    // dangling link, counts as provided.
    QTest::newRow("nothing there") << QString() << true << true;
    QTest::newRow("nothing there, no template") << QString() << false << false;
    QTest::newRow("the user's workbook") << "file" << true << true;
    QTest::newRow("an empty file") << "empty" << true << true;
    QTest::newRow("a link to nowhere") << "link" << true << true;
  }
  void workbookProvided() {
    QFETCH(QString, present);
    QFETCH(bool, withTemplate);
    QFETCH(bool, provided);
    WorkingFolder folder;
    QTemporaryDir scratch;
    // A read-only template, as an installed one is.
    const QString source = scratch.filePath("template.xls");
    QVERIFY(QFile::copy(VARNEL_CONTRACT_TEMPLATE, source));
    // The template is read-only, so the copy is checked below for being writable.
    QVERIFY(QFile::setPermissions(source, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString workbook = folder.path("contract.xls");
    const QByteArray mine = "the user's own workbook";
    if (present == "file") QVERIFY(writeFile(workbook, mine));
    if (present == "empty") QVERIFY(writeFile(workbook, {}));
    // A link whose target does not exist; providing must neither replace the link nor create its
    // target.
    if (present == "link") QVERIFY(QFile::link(scratch.filePath("elsewhere.xls"), workbook));
    TReportOptions options;
    options.templatePath = withTemplate ? source : noTemplate;

    QCOMPARE(provideContractWorkbook(workbook, options), provided);

    if (present.isEmpty() && provided) {
      QCOMPARE(fileBytes(workbook), fileBytes(VARNEL_CONTRACT_TEMPLATE));
      // A copy of a read-only template still has to be writable, or the report could not save into
      // it.
      QVERIFY(QFileInfo(workbook).isWritable());
    }
    if (present.isEmpty() && !provided) QCOMPARE(folder.entries(), QStringList{});
    if (present == "file") QCOMPARE(fileBytes(workbook), mine);
    if (present == "empty") QCOMPARE(QFileInfo(workbook).size(), 0);
    if (present == "link") {
      QVERIFY(QFileInfo(workbook).isSymLink());
      QVERIFY(!QFile::exists(scratch.filePath("elsewhere.xls")));
    }
  }

  // Print in an empty working folder: the template is copied there and
  // filled, and the busy window says what happens while the office works.
  void freshFolderReport() {
    WorkingFolder folder;
    const QByteArray templateBefore = fileBytes(VARNEL_CONTRACT_TEMPLATE);
    RecordingUi ui;
    BusyWatcher watcher;
    const QString screenshot = qEnvironmentVariable("VARNEL_BUSY_SCREENSHOT");
    // looks starts at 0 and counts each poll; at 20 ms per poll, the 25th look comes about half a
    // second after the window first showed.
    watcher.onBusy = [&, looks = 0](TReportBusyForm& busy) mutable {
      // Taken once the window has been up a while, as a user would see it.
      if (screenshot.isEmpty() || ++looks != 25) return;
      const QRect frame = busy.frameGeometry();
      // Screen 0's area under the frame geometry is grabbed, so the picture includes the window
      // frame.
      busy.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(screenshot);
    };

    QVERIFY(printContractReport(sampleValues(), nullptr, ui));

    QCOMPARE(ui.events, QStringList{"preview"});
    QCOMPARE(folder.entries(), QStringList{"contract.xls"});
    SheetCells cells;
    QString reason;
    QVERIFY2(readFirstSheet(folder.path("contract.xls"), cells, reason), qPrintable(reason));
    QCOMPARE(cells.value({5, 3}).value, QString("4711"));
    QCOMPARE(cells.value({5, 2}).text, QString("Contract No:"));
    // The template's bytes are unchanged, so the report filled the copy and not the template
    // itself.
    QCOMPARE(fileBytes(VARNEL_CONTRACT_TEMPLATE), templateBefore);

    const QStringList steps{"Starting the spreadsheet\u2026", "Opening the workbook\u2026",
                            "Filling the workbook\u2026",     "Making the preview\u2026",
                            "Saving the workbook\u2026",      "Closing the spreadsheet\u2026"};
    // All six steps appear in this order, each once, because RecordingUi drops repeats.
    QCOMPARE(ui.busySteps, steps);
    // The window was up and painted while the office started: the wait ran
    // the event loop instead of blocking it.
    QVERIFY2(watcher.texts.contains(steps.first()), qPrintable(watcher.texts.join(" | ")));
    QVERIFY(watcher.busyCursorSeen);
    // After returning, the busy window is gone and the override cursor has been restored.
    QVERIFY(!visibleBusyWindow());
    QVERIFY(!QApplication::overrideCursor());
  }

  // A helper that stops answering (SIGSTOP): Cancel ends it and what it
  // started at once, says nothing more, and the next Print gets a fresh helper.
  void cancelEndsAStoppedHelper_data() {
    QTest::addColumn<bool>("fromCode");
    QTest::addColumn<bool>("realHelper");
    QTest::addColumn<QString>("stopAt");
    QTest::newRow("the busy window's Cancel") << false << false << "Opening";
    QTest::newRow("cancelContractReport") << true << false << "Opening";
    QTest::newRow("the real helper, while the office starts") << false << true << "Starting";
  }
  void cancelEndsAStoppedHelper() {
    QFETCH(bool, fromCode);
    QFETCH(bool, realHelper);
    QFETCH(QString, stopAt);
    QTemporaryDir scripts;
    const QString pids = scripts.filePath("pids");
    // The stalling script writes its own pid and then that of a background sleep to pids, says
    // ready, and reads requests without ever answering them.
    QVERIFY(writeScript(scripts.filePath("stalling"), "echo $$ > '" + pids.toLocal8Bit() +
                                                          "'\nsleep 600 &\necho $! >> '" + pids.toLocal8Bit() +
                                                          "'\necho ok ready\nwhile read request; do :; done\n"));
    // The answering script replies ok to every request and "ok bye" to quit, then exits.
    QVERIFY(writeScript(scripts.filePath("answering"),
                        "echo ok ready\nwhile read verb rest; do\n"
                        "  case $verb in quit) echo ok bye; exit 0;; *) echo ok;; esac\ndone\n"));
    WorkingFolder folder;
    TReportOptions options;
    if (!realHelper) options.helperPath = scripts.filePath("stalling");
    // Thirty-second timeouts, well above the 3-second bound checked below, so only the cancel can
    // end this report.
    options.stepTimeoutMs = 30000;
    options.startTimeoutMs = 30000;
    // The children that exist already, so any new child can be taken as the helper.
    const QList<qint64> before = childProcesses();
    RecordingUi ui;
    BusyWatcher watcher;
    QList<qint64> started;
    QElapsedTimer sinceCancel;
    // Runs on every poll: once the busy text starts with stopAt, it stops the first new child,
    // waits until /proc shows it stopped, then cancels; a valid sinceCancel keeps it from acting
    // twice.
    watcher.onBusy = [&](TReportBusyForm& busy) {
      if (sinceCancel.isValid() || !busy.text().startsWith(stopAt)) return;
      if (started.isEmpty()) {
        for (qint64 pid : childProcesses())
          if (!before.contains(pid)) started << pid;
        if (started.isEmpty()) return;
        ::kill(pid_t(started.first()), SIGSTOP);
      }
      // SIGSTOP takes effect asynchronously, so later polls wait until the state letter is 'T'.
      if (processState(started.first()) != 'T') return;
      QVERIFY(contractReportRunning());
      // Whatever the helper started by now must go with it.
      if (!realHelper) started = {fileBytes(pids).trimmed().split('\n').value(0).toLongLong(),
                                  fileBytes(pids).trimmed().split('\n').value(1).toLongLong()};
      sinceCancel.start();
      if (fromCode)
        cancelContractReport();
      else
        busy.findChild<QPushButton*>("r_busyCancel")->click();
    };

    QVERIFY(!printContractReport(sampleValues(), nullptr, ui, options));

    QVERIFY(sinceCancel.isValid());
    // Cancel has to end the run within 3 seconds even though the helper is stopped and cannot
    // answer.
    QVERIFY2(sinceCancel.elapsed() < 3000, qPrintable(QString::number(sinceCancel.elapsed())));
    // A cancelled report shows no message at all.
    QCOMPARE(ui.events, QStringList{});
    // Each started process gets up to 2 seconds to exit or turn into a zombie.
    for (qint64 pid : started) QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 2000);
    QVERIFY(!contractReportRunning());
    QVERIFY(!visibleBusyWindow());
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!QApplication::overrideCursor());

    options.helperPath = scripts.filePath("answering");
    // A fresh run with the answering script must succeed, so the cancelled run left nothing in the
    // way of a new helper.
    QVERIFY(printContractReport(sampleValues(), nullptr, ui, options));
    QCOMPARE(ui.events, QStringList{"preview"});
  }

  void corruptWorkbookIsLeftUntouched_data() {
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray workbook = fileBytes(VARNEL_CONTRACT_TEMPLATE);
    QByteArray scrambled = workbook;
    // The bytes from offset 600 onward are overwritten and everything before is kept.
    for (int i = 600; i < scrambled.size(); ++i) scrambled[i] = char((i * 7919) >> 3);
    QTest::newRow("text") << QByteArray("Contract No:,4711\nBuyer Name:,Smith\n");
    QTest::newRow("truncated") << workbook.left(3000);
    QTest::newRow("scrambled after the header") << scrambled;
    QTest::newRow("empty") << QByteArray();
  }
  void corruptWorkbookIsLeftUntouched() {
    QFETCH(QByteArray, bytes);
    WorkingFolder folder;
    QVERIFY(writeFile(folder.path("contract.xls"), bytes));
    RecordingUi ui;
    QVERIFY(!printContractReport(sampleValues(), nullptr, ui));
    // Both messages come up, and the workbook stays byte for byte as it was, with no lock or other
    // file beside it.
    QCOMPARE(ui.events, (QStringList{workbookMessage, officeMessage}));
    QCOMPARE(fileBytes(folder.path("contract.xls")), bytes);
    QCOMPARE(folder.entries(), QStringList{"contract.xls"});
  }

  void officeAbsent_data() {
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("office");
    // Each row points either helperPath or officeDir at a path that does not exist.
    QTest::newRow("no office") << QString() << "/nonexistent/libreoffice/program";
    QTest::newRow("no helper") << "/nonexistent/varnel-report" << QString();
  }
  void officeAbsent() {
    QFETCH(QString, helper);
    QFETCH(QString, office);
    WorkingFolder folder;
    QVERIFY(QFile::copy(VARNEL_CONTRACT_TEMPLATE, folder.path("contract.xls")));
    const QByteArray before = fileBytes(folder.path("contract.xls"));
    TReportOptions options;
    options.helperPath = helper;
    options.officeDir = office;
    RecordingUi ui;
    QVERIFY(!printContractReport(sampleValues(), nullptr, ui, options));
    // Only the office message comes up, with no workbook box, since nothing was opened.
    QCOMPARE(ui.events, QStringList{officeMessage});
    QCOMPARE(fileBytes(folder.path("contract.xls")), before);
  }

  // A helper that stops answering is killed with what it started, and the
  // user hears the same as for an office that cannot be reached.
  void silentHelperIsKilled_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("never ready") << QByteArray("") << QStringList{officeMessage};
    QTest::newRow("silent on open") << QByteArray("echo ok ready\n") << QStringList{workbookMessage, officeMessage};
  }
  void silentHelperIsKilled() {
    QFETCH(QByteArray, script);
    QFETCH(QStringList, expected);
    QTemporaryDir scripts;
    const QString pids = scripts.filePath("pids");
    // The script writes its pid, runs the row's lines, starts a background sleep and writes its
    // pid too, then waits; "never ready" says nothing at all, while "silent on open" says ready
    // and never answers again.
    QVERIFY(writeScript(scripts.filePath("helper"),
                        "echo $$ > '" + pids.toLocal8Bit() + "'\n" + script + "sleep 600 &\necho $! >> '" +
                            pids.toLocal8Bit() + "'\nwait\n"));
    WorkingFolder folder;
    QVERIFY(QFile::copy(VARNEL_CONTRACT_TEMPLATE, folder.path("contract.xls")));
    TReportOptions options = fastFailing_;
    options.helperPath = scripts.filePath("helper");
    RecordingUi ui;
    QVERIFY(!printContractReport(sampleValues(), nullptr, ui, options));
    QCOMPARE(ui.events, expected);
    const QList<QByteArray> started = fileBytes(pids).trimmed().split('\n');
    // Two pids were written, the helper and its sleep, and each must be gone within 5 seconds.
    QCOMPARE(started.size(), 2);
    for (const QByteArray& pid : started) QTRY_VERIFY_WITH_TIMEOUT(processGone(pid.toLongLong()), 5000);
  }

  void workbookLocks_data() {
    QTest::addColumn<bool>("ours");
    QTest::newRow("left by a killed helper of ours") << true;
    QTest::newRow("held by another office") << false;
  }
  void workbookLocks() {
    QFETCH(bool, ours);
    WorkingFolder folder;
    QVERIFY(QFile::copy(VARNEL_CONTRACT_TEMPLATE, folder.path("contract.xls")));
    const QByteArray before = fileBytes(folder.path("contract.xls"));
    // The office's lock file for contract.xls; its last field, the profile URL, tells whose lock
    // it is.
    const QString lock = folder.path(".~lock.contract.xls#");
    // The lock counts as ours when it names the profile under the test's home folder, and as
    // someone else's with any other profile.
    const QByteArray owner = ours ? "file://" + QDir::homePath().toLocal8Bit() + "/.cache/varnel/office-profile"
                                  : QByteArray("file:///home/someone/.config/libreoffice/4");
    QVERIFY(writeFile(lock, ",someone,host,16.12.2026 10:00," + owner + ";"));
    RecordingUi ui;
    // Printing succeeds and shows the preview whoever holds the lock; only the saving differs.
    QVERIFY(printContractReport(sampleValues(), nullptr, ui));
    QCOMPARE(ui.events, QStringList{"preview"});
    if (ours) {
      // Our stale lock is gone and the report was saved.
      QCOMPARE(folder.entries(), QStringList{"contract.xls"});
      QVERIFY(fileBytes(folder.path("contract.xls")) != before);
    } else {
      // Whoever has it open keeps it: the report is shown but not saved.
      QVERIFY(QFile::exists(lock));
      QCOMPARE(fileBytes(folder.path("contract.xls")), before);
    }
  }

  void previewWindowPrints() {
    QTemporaryDir scratch;
    TReportPreviewForm form;
    // A missing PDF makes load return false before a real one is loaded into the same form.
    QVERIFY(!form.load(scratch.filePath("missing.pdf")));
    QVERIFY(form.load(writeSamplePdf(scratch.filePath("report.pdf"))));
    QCOMPARE(form.pageCount(), 1);
    QCOMPARE(form.findChild<QPushButton*>("r_print")->text(), QString("&Print"));
    QCOMPARE(form.findChild<QPushButton*>("r_close")->text(), QString("&Close"));
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(scratch.filePath("printed.pdf"));
    // Printing goes to a PDF file, which is read back to check it has the one page.
    QVERIFY(form.printDocument(printer));
    QPdfDocument printed;
    QCOMPARE(printed.load(scratch.filePath("printed.pdf")), QPdfDocument::Error::None);
    QCOMPARE(printed.pageCount(), 1);
  }

  // The plain Qt dialogs: what a user sees, answered as a user would.
  void qtUiShowsDialogs() {
    QStringList seen;
    QTimer answerer;
    // Polls every 50 ms for a modal window: a message box has its title, text, icon and buttons
    // recorded, then gets Ok; a preview form has its page count recorded, then gets Close, so each
    // blocking call below returns.
    QObject::connect(&answerer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen << QString("%1|%2|%3|%4")
                    .arg(box->windowTitle(), box->text())
                    .arg(int(box->icon()))
                    .arg(int(box->standardButtons()));
        box->button(QMessageBox::Ok)->click();
      } else if (auto* form = qobject_cast<TReportPreviewForm*>(modal)) {
        seen << QString("preview|%1").arg(form->pageCount());
        form->findChild<QPushButton*>("r_close")->click();
      }
    });
    answerer.start(50);
    TQtReportUi ui;
    QTemporaryDir scratch;
    ui.preview(nullptr, writeSamplePdf(scratch.filePath("report.pdf")));
    // The test expects type 17 to come up as a critical box with Ok and Cancel, and the answer
    // after Ok to be 1.
    QCOMPARE(ui.messageBox(nullptr, "Could not open the workbook!!", "Error", 17), 1);
    ui.showMessage(nullptr, "Cannot open the Excel.");
    // showMessage's box has the application's display name as title, no icon and only Ok.
    QCOMPARE(seen, (QStringList{"preview|1",
                                QString("Error|Could not open the workbook!!|%1|%2")
                                    .arg(int(QMessageBox::Critical))
                                    .arg(int(QMessageBox::Ok | QMessageBox::Cancel)),
                                QString("%1|Cannot open the Excel.|%2|%3")
                                    .arg(QApplication::applicationDisplayName())
                                    .arg(int(QMessageBox::NoIcon))
                                    .arg(int(QMessageBox::Ok))}));
  }
};

// QTEST_MAIN creates the QApplication that the forms, timers and dialogs need, then runs the slots
// in order.
QTEST_MAIN(ReportTest)
#include "report_test.moc"
