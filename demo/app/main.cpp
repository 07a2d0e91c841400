// The demo's entry: the main window opens the database while it is built;
// when that fails the program ends with status 1 before any window shows.
#include <QApplication>

#include "app/demo_database.h"
#include "app/varnel_form.h"

int main(int argc, char** argv) {
  // Fractional scale factors as the screen has them (1.25, 1.5), not
  // rounded to whole ones.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Varnel Demo"));
  QApplication::setOrganizationName(QStringLiteral("Varnel"));
  TDemoDatabase database;
  auto* form = new TVarnelForm(database);
  if (form->openFailed()) {
    delete form;
    return 1;
  }
  form->show();
  form->raise();
  const int status = QApplication::exec();
  delete form;
  return status;
}
