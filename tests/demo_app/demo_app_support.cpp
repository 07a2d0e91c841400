/*
 * Support code shared by the window tests: one demo database for the whole run, a prompter that
 * answers from queues, a working-folder switch, the form's set-up order, and small readers for
 * grids and dates. The prompter takes each answer from the front of its queue. When a queue or
 * handler is empty it falls back to No, to accepting the initial text, to the first button, or to
 * Rejected.
 */
#include "demo_app_support.h"

#include <QDir>
#include <QTabWidget>
#include <QTest>
#include <ctime>

#include "app/demo_database.h"
#include "app/help_form.h"
#include "app/string_grid.h"
#include "app/buyer_page.h"
#include "app/product_page.h"
#include "app/varnel_form.h"

TDemoDatabase& testDatabase() {
  static TDemoDatabase database;
  return database;
}

bool scriptedPrompter::confirm(QWidget*, const QString& text) {
  questions << text;
  // An empty queue answers No, and the question is still recorded.
  if (confirmAnswers.empty()) return false;
  const bool answer = confirmAnswers.front();
  confirmAnswers.pop_front();
  return answer;
}

bool scriptedPrompter::inputText(QWidget*, const QString& title, const QString&, QString& text) {
  inputs << title;
  // An empty deque accepts the dialog with its text unchanged. A nullopt entry cancels it.
  if (inputAnswers.empty()) return true;
  std::optional<QString> answer = inputAnswers.front();
  inputAnswers.pop_front();
  if (!answer) return false;
  text = *answer;
  return true;
}

QMessageBox::StandardButton scriptedPrompter::ask(QWidget*, const QString& text, const QString&,
                                                  QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
  messages << text;
  asked.append({text, icon, buttons});
  // Bits are tried from the lowest up, so the lowest-valued button offered wins; for Yes|No that
  // is Yes, 0x4000 below No's 0x10000.
  for (int bit = 0; bit < 32; bit++) {
    const auto button = static_cast<QMessageBox::StandardButton>(1u << bit);
    if (buttons.testFlag(button)) return button;
  }
  return QMessageBox::NoButton;
}

int scriptedPrompter::runModal(QDialog* dialog) {
  modalDialogs << dialog->objectName();
  // Without a handler the dialog is never run, and it counts as rejected.
  if (onModal) return onModal(dialog);
  return QDialog::Rejected;
}

// dir is declared before previous, so the temporary folder exists before the old path is saved and
// the switch is made.
scratchFolder::scratchFolder() : previous(QDir::currentPath()) { QDir::setCurrent(dir.path()); }

scratchFolder::~scratchFolder() { QDir::setCurrent(previous); }

// The window is shown first, buyers are inserted before products, and the tab is chosen last.
scratchForm::scratchForm(formStart start) {
  if (start.shown) form.show();
  if (start.buyers > 0) insertBuyers(form, answers, start.buyers);
  if (start.products > 0) insertProducts(form, answers, start.products);
  if (start.tab >= 0) form.pageControl()->setCurrentIndex(start.tab);
}

void quitByExitTab(TVarnelForm& form, scriptedPrompter& answers) {
  answers.confirmAnswers.push_back(true);
  // Index 4 is the Exit tab, and the Yes queued above answers its question.
  form.pageControl()->setCurrentIndex(4);
}

QString cell(TStringGrid* grid, int col, int row) {
  if (row == 0) return grid->model()->headerData(col, Qt::Horizontal).toString();
  // Grid row 0 is the header, so data row r is model row r-1.
  return grid->model()->index(row - 1, col).data().toString();
}

QStringList guideLines(TVarnelForm& form) {
  return form.guide() != nullptr ? form.guide()->lines() : QStringList();
}

void insertBuyers(TVarnelForm& form, scriptedPrompter& answers, int n) {
  answers.inputAnswers.push_back(QString::number(n));
  form.buyerPage()->s_insertClick();
}

void insertProducts(TVarnelForm& form, scriptedPrompter& answers, int n) {
  answers.inputAnswers.push_back(QString::number(n));
  form.productPage()->p_insertClick();
}

int32_t localMidnight(int day, int month, int year) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // A tm_isdst of -1 lets mktime decide on daylight saving. mktime also normalises out-of-range
  // fields, so day 31 of month 2 becomes a valid date.
  t.tm_isdst = -1;
  return static_cast<int32_t>(std::mktime(&t));
}
