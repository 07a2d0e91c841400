#include "app/demo_page.h"

#include "app/demo_database.h"

TDemoPage::TDemoPage(TDemoDatabase& database, const char* name) : database(database) {
  setObjectName(QString::fromLatin1(name));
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
