// What every tab page of the main window shares: the database it works on
// and the signals through which the window frame shows what the page says
// (the status line, the guide's lines) and switches to another page.
#pragma once
#include <QString>
#include <QWidget>

#include "varnel/cursor.h"

class TDemoDatabase;
class engineErrorWatch;

class TDemoPage : public QWidget {
  Q_OBJECT

 public:
  TDemoPage(TDemoDatabase& database, const char* name);

 Q_SIGNALS:
  void statusChanged(const QString& text);
  void guideCleared();
  void guideLineAdded(const QString& text);
  // Page `page` is to be made current, `message` shown, and then that
  // page's show actions run.
  void pageRedirected(int page, const QString& message);

 protected:
  void clearGuide() { Q_EMIT guideCleared(); }
  void addGuideLine(const QString& text) { Q_EMIT guideLineAdded(text); }
  void setStatus(const QString& text) { Q_EMIT statusChanged(text); }
  void redirect(int page, const QString& message) { Q_EMIT pageRedirected(page, message); }

  // After an operation watched by `watch`: when the engine failed, the
  // thread's transaction is rolled back and the engine's message shown, and
  // the caller reports no success and no count.
  bool failedOperation(const engineErrorWatch& watch);

  TDemoDatabase& database;
};

// `first`, then `next` until the current record is `id`; the cursor's
// position is then the record's index. False when it is not there.
bool locateRecord(varnel::varnelAnyCursor& cursor, varnel::oid_t id);
