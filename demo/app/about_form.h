// The About box, shown once, modally, while the demo closes.
#pragma once
#include <QDialog>

class QLabel;
class QPushButton;
class TClickLabel;

// The public fields are the widgets the constructor creates and parents to the dialog. The two
// handlers open the e-mail and website links and are wired to the link labels' callbacks.
class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutForm(QWidget* owner);

  QLabel* Label1 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  TClickLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  TClickLabel* website = nullptr;
  QPushButton* Button1 = nullptr;

  void Label5Click();
  void websiteClick();
};
