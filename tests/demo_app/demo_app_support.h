// What the demo's window tests share: a prompter that answers every modal
// question from a script and records what was asked, a scratch working
// folder for the database file, and a main window set up on both.
#pragma once
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "app/prompter.h"
#include "app/varnel_form.h"
#include "varnel/cursor.h"
#include "varnel/query.h"

class TDemoDatabase;
class TStringGrid;

// The database the tests' windows open (one for the whole run, as the
// program has one).
TDemoDatabase& testDatabase();

class scriptedPrompter : public demoPrompter {
 public:
  scriptedPrompter() { setPrompter(this); }
  ~scriptedPrompter() override { setPrompter(nullptr); }

  QStringList messages;   // every message box's text, in order
  QStringList questions;  // every Yes/No question
  QStringList inputs;     // every text-input dialog's title
  std::deque<bool> confirmAnswers;                  // empty: answer No
  std::deque<std::optional<QString>> inputAnswers;  // nullopt: cancel; empty deque: accept the initial text
  // Runs instead of a dialog's modal loop; default: close it at once.
  std::function<int(QDialog*)> onModal;
  QStringList modalDialogs;  // object names of the dialogs run

  // Every box with icon and buttons, in order (its text is in `messages`
  // too); each is answered with its first button.
  struct askedBox {
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };
  QList<askedBox> asked;

  void message(QWidget*, const QString& text, const QString&) override { messages << text; }
  QMessageBox::StandardButton ask(QWidget*, const QString& text, const QString&, QMessageBox::Icon icon,
                                  QMessageBox::StandardButtons buttons) override;
  bool confirm(QWidget*, const QString& text) override;
  bool inputText(QWidget*, const QString& title, const QString&, QString& text) override;
  int runModal(QDialog* dialog) override;
  int runBeside(QDialog* dialog) override { return runModal(dialog); }
};

// A fresh working folder, made current for the test's lifetime.
class scratchFolder {
 public:
  scratchFolder();
  ~scratchFolder();
  QString path() const { return dir.path(); }

 private:
  QTemporaryDir dir;
  QString previous;
};

// How a test's main window starts: shown or not, with buyers and products
// inserted through the tabs' Insert buttons (buyers first), then on a tab
// (-1: the one it opened on).
struct formStart {
  bool shown = false;
  int buyers = 0;
  int products = 0;
  int tab = -1;
};

// A main window on a fresh database in a scratch folder, every question
// answered from a script. The folder is made current before the form opens
// its file there and outlives it. A test names the parts it uses:
//   auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 3});
struct scratchForm {
  scratchFolder folder;
  scriptedPrompter answers;
  TVarnelForm form{testDatabase()};

  explicit scratchForm(formStart start = {});
};

// Answers Yes on the Exit tab: the form closes the database.
void quitByExitTab(TVarnelForm& form, scriptedPrompter& answers);

// What `read` takes from each record of table T, in table order or in the
// order a query gives ("order by ..."); read in the current transaction.
template <class T, class Read>
auto readEach(Read read, const char* query = nullptr) {
  std::vector<std::invoke_result_t<Read, varnel::varnelCursor<T>&>> values;
  varnel::varnelCursor<T> cursor;
  uint32_t n = 0;
  if (query == nullptr) {
    n = cursor.select();
  } else {
    varnel::dbQuery q(query);
    n = cursor.select(q);
  }
  if (n > 0) {
    do values.push_back(read(cursor));
    while (cursor.next() != nullptr);
  }
  return values;
}

// The references to table T's records, in that order.
template <class T>
std::vector<varnel::dbReference<T>> referencesOf(const char* query = nullptr) {
  return readEach<T>([](varnel::varnelCursor<T>& c) { return c.currentReference(); }, query);
}

// The text the grid shows in a cell (row 0: the header).
QString cell(TStringGrid* grid, int col, int row);

// The guide window's lines of `form`.
QStringList guideLines(TVarnelForm& form);
// Inserts n buyers (or products) through the tab's Insert button.
void insertBuyers(TVarnelForm& form, scriptedPrompter& answers, int n);
void insertProducts(TVarnelForm& form, scriptedPrompter& answers, int n);

// The time stamp of local midnight on that day.
int32_t localMidnight(int day, int month, int year);
