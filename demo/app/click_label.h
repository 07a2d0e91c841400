// A label that reports a left click, for labels bound to click handlers.
#pragma once
#include <QLabel>
#include <QMouseEvent>
#include <functional>

class TClickLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> clicked;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked) clicked();
    QLabel::mouseReleaseEvent(event);
  }
};
