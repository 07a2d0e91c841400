/*
 * Factories for the demo's labels, edit boxes, buttons and group boxes, each created with the
 * given parent, which takes ownership under Qt's rules. Captions and label texts pass through the
 * "TVarnelForm" translation context. Each control gets an object name, though a label gets one
 * only when a name is passed. A null geometry leaves placement to a layout.
 */
#include "app/form_controls.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

QLabel* makeLabel(QWidget* parent, const char* text, QRect geometry, const char* name) {
  auto* l = new QLabel(QCoreApplication::translate("TVarnelForm", text), parent);
  if (name != nullptr) l->setObjectName(QString::fromLatin1(name));
  // Passing {} gives a default QRect, which is null, so setGeometry is skipped and a layout sizes
  // the label.
  if (!geometry.isNull()) l->setGeometry(geometry);
  return l;
}

QLineEdit* makeEdit(QWidget* parent, const char* name, QRect geometry, int maxLength) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  if (!geometry.isNull()) box->setGeometry(geometry);
  // A maxLength of 0 or less keeps the line edit's default limit.
  if (maxLength > 0) box->setMaxLength(maxLength);
  return box;
}

QLineEdit* makeShownEdit(QWidget* parent, const char* name, QRect geometry) {
  QLineEdit* box = makeEdit(parent, name, geometry);
  box->setReadOnly(true);
  box->setStyleSheet(QStringLiteral("QLineEdit { background: silver; }"));
  return box;
}

QPushButton* makeButton(QWidget* parent, const char* name, const char* caption, QRect geometry) {
  auto* b = new QPushButton(QCoreApplication::translate("TVarnelForm", caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  if (!geometry.isNull()) b->setGeometry(geometry);
  // With auto-default off, taking focus inside a dialog does not make this button the one Enter
  // presses.
  b->setAutoDefault(false);
  return b;
}

QGroupBox* makeGroup(QWidget* parent, const char* name, const char* caption, QRect geometry) {
  auto* g = new QGroupBox(QCoreApplication::translate("TVarnelForm", caption), parent);
  g->setObjectName(QString::fromLatin1(name));
  if (!geometry.isNull()) g->setGeometry(geometry);
  return g;
}
