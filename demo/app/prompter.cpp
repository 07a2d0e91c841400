/*
 * Modal message boxes and input dialogs behind a replaceable demoPrompter, plus the demo's caption
 * and its number-parsing helpers. prompter() returns the current prompter. setPrompter swaps it
 * in, and passing null restores the built-in default, so callers never receive null.
 */
#include "app/prompter.h"

#include <QDialog>
#include <QEventLoop>
#include <QInputDialog>
#include <QLocale>
#include <QMessageBox>

namespace {

demoPrompter defaultPrompter;
demoPrompter* current = &defaultPrompter;

}  // namespace

void demoPrompter::message(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

bool demoPrompter::confirm(QWidget* parent, const QString& text) {
  // Enter answers Yes and Escape answers No.
  QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

bool demoPrompter::inputText(QWidget* parent, const QString& title, const QString& prompt, QString& text) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle(title);
  dialog.setLabelText(prompt);
  dialog.setTextValue(text);
  // On cancel, text keeps the value the caller passed in.
  if (dialog.exec() != QDialog::Accepted) return false;
  text = dialog.textValue();
  return true;
}

QMessageBox::StandardButton demoPrompter::ask(QWidget* parent, const QString& text, const QString& caption,
                                              QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, caption, text, buttons, parent);
  // exec returns the value of the standard button that was pressed.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

int demoPrompter::runModal(QDialog* dialog) { return dialog->exec(); }

// Shown without modality, but the caller still waits in a local event loop until the dialog
// finishes, while other windows keep taking input.
int demoPrompter::runBeside(QDialog* dialog) {
  dialog->setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
  dialog->show();
  loop.exec();
  // The code the dialog finished with, for example QDialog::Accepted.
  return dialog->result();
}

QString demoCaption() { return QStringLiteral("Varnel Demo"); }

demoPrompter& prompter() { return *current; }

void setPrompter(demoPrompter* p) { current = p != nullptr ? p : &defaultPrompter; }

QString integerConversionError(const QString& text) {
  return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

QString realConversionError(const QString& text) {
  return QStringLiteral("'%1' is not a valid floating point value").arg(text);
}

// Trimmed, then read in base 10: " 42 " gives 42, while "0x10" fails.
int toInteger(const QString& text, bool* ok) { return text.trimmed().toInt(ok, 10); }

double toReal(const QString& text, bool* ok) {
  const QString t = text.trimmed();
  double v = QLocale().toDouble(t, ok);
  // Text the current locale cannot read is tried again under the C locale's rules, and ok reflects
  // that second attempt.
  if (!*ok) v = QLocale::c().toDouble(t, ok);
  return v;
}
