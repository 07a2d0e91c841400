// Reading through a stored reference without ever reading a record that is
// gone: the cursor moves only onto a live record.
#pragma once
#include <QString>

#include "app/seekable_cursor.h"

// True when the cursor now stands on the referenced record (fetched).
template <class T>
bool standOnLive(seekableCursor<T>& cursor, varnel::dbReference<T> ref) {
  if (ref.getOid() == 0) return false;
  cursor.positionAt(ref);
  return cursor.getOid() == ref.getOid();
}

// A text field of the referenced record; empty when it is not live.
template <class T, class Field>
QString liveText(seekableCursor<T>& cursor, varnel::dbReference<T> ref, Field field) {
  return standOnLive(cursor, ref) ? QString::fromUtf8(field(*cursor)) : QString();
}
