// The demo's controls, each named after the control it stands for; placed
// by the given geometry, or (an empty one) left to the caller's layout.
#pragma once
#include <QRect>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

QLabel* makeLabel(QWidget* parent, const char* text, QRect geometry, const char* name = nullptr);
QLineEdit* makeEdit(QWidget* parent, const char* name, QRect geometry, int maxLength = 0);
// A read-only box on a silver background.
QLineEdit* makeShownEdit(QWidget* parent, const char* name, QRect geometry);
QPushButton* makeButton(QWidget* parent, const char* name, const char* caption, QRect geometry);
QGroupBox* makeGroup(QWidget* parent, const char* name, const char* caption, QRect geometry);
