/*
 * A separate, always-on-top window holding one read-only text area coloured like a tooltip.
 * Closing it only hides it, so the same window and its text can be shown again. lines() reads the
 * text back, split on newlines.
 */
#include "app/help_form.h"

#include <QCloseEvent>
#include <QTextEdit>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/demo_fonts.h"

THelpForm::THelpForm(QWidget* owner) : QWidget(owner, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("HelpForm"));
  setWindowTitle(QStringLiteral("Hiints"));
  setFont(formFont());
  resize(190, 408);
  move(580, 131);
  content = new QTextEdit(this);
  content->setObjectName(QStringLiteral("content"));
  content->setReadOnly(true);
  content->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  content->setFont(formFont(13));
  QPalette pal = content->palette();
  // Base and text colours come from the tooltip palette, so the guide reads like a hint.
  pal.setColor(QPalette::Base, QToolTip::palette().color(QPalette::ToolTipBase));
  pal.setColor(QPalette::Text, QToolTip::palette().color(QPalette::ToolTipText));
  content->setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
}

// Splits on '\n' only; an empty guide gives a list of one empty string, not an empty list.
QStringList THelpForm::lines() const { return content->toPlainText().split(QLatin1Char('\n')); }

void THelpForm::closeEvent(QCloseEvent* event) {
  hide();
  // Ignoring the event stops Qt from going on with the close; hide() has already taken the window
  // off screen.
  event->ignore();
}
