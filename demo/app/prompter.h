// Every modal question, message and dialog of the demo goes through one
// prompter, so that tests can answer them without a person at the screen.
#pragma once
#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

class demoPrompter {
 public:
  virtual ~demoPrompter() = default;
  // A message box with an OK button.
  virtual void message(QWidget* parent, const QString& text, const QString& caption);
  // A confirmation with the buttons Yes and No; true for Yes.
  virtual bool confirm(QWidget* parent, const QString& text);
  // A text-input dialog; false when cancelled, else `text` holds the answer.
  virtual bool inputText(QWidget* parent, const QString& title, const QString& prompt, QString& text);
  // A message box with the given icon and buttons; the button chosen
  // (Escape or the close box: the escape button the box picks).
  virtual QMessageBox::StandardButton ask(QWidget* parent, const QString& text, const QString& caption,
                                          QMessageBox::Icon icon, QMessageBox::StandardButtons buttons);
  // Runs a dialog's modal loop and returns its result.
  virtual int runModal(QDialog* dialog);
  // Runs a dialog's loop without blocking the other windows, so that the
  // main window's close box still reaches it while work goes on (the owner
  // keeps its own controls disabled meanwhile); returns its result.
  virtual int runBeside(QDialog* dialog);
};

// The caption of the demo's message boxes.
QString demoCaption();

// The prompter in force; the default one shows real windows.
demoPrompter& prompter();
// Installs `p` (nullptr: the default again); the caller keeps ownership.
void setPrompter(demoPrompter* p);

// The framework's conversion error for a text that is not a number.
QString integerConversionError(const QString& text);
QString realConversionError(const QString& text);

// Integer and real conversions as the framework does them: surrounding
// blanks allowed, anything else refused (ok false).
int toInteger(const QString& text, bool* ok);
double toReal(const QString& text, bool* ok);
