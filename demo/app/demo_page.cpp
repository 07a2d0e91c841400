#include "app/demo_page.h"

#include "app/demo_database.h"
#include "app/demo_fonts.h"

TDemoPage::TDemoPage(TDemoDatabase& database, const char* name) : database(database) {
  setObjectName(QString::fromLatin1(name));
  // Before any control is made: a control with a style sheet takes the font
  // it finds when it is made.
  setFont(formFont());
}

bool TDemoPage::failedOperation(const engineErrorWatch& watch) {
  if (!watch.failed()) return false;
  database.rollback();
  showPendingEngineErrors();
  return true;
}

bool locateRecord(varnel::varnelAnyCursor& cursor, varnel::oid_t id) {
  if (!cursor.first()) return false;
  while (cursor.getOid() != id) {
    if (!cursor.next()) return false;
  }
  return true;
}
