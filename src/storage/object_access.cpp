// Object ids and the copy-on-write rule: an object still shared with the
// committed state is copied before its first change in a transaction.
#include <algorithm>
#include <cstring>
#include <string>

#include "storage/lock_monitor.h"
#include "storage/storage_failure.h"
#include "storage/engine.h"

namespace varnel {

void dbEngine::markChanged(oid_t oid) {
  uint32_t page = oid / handlesPerIndexPage;
  monitor->changedIndexPages[page / 32] |= 1u << (page % 32);
}

void dbEngine::checkedInternalObject(oid_t oid) const {
  const uint32_t tag = oid < usedHandles ? currIndex[oid] & dbInternalObjectMarker : 0;
  if (tag == 0 || tag > tagHashItem) objectDamaged(oid, tag);
  checkedObject(oid, tag);
}

bool dbEngine::isShared(oid_t oid) const {
  return oid < committedHandles && currIndex[oid] == indexAddr[header->committedRoot][oid];
}

char* dbEngine::writableObject(oid_t oid) {
  checkedInternalObject(oid);
  hasChanges = true;
  if (isShared(oid)) {
    // Placing the copy writes bitmap pages, which are copied in turn. A
    // placed copy is no longer shared, so each object is met once on that
    // chain; met again, the working index is the committed one and the
    // chain would not end.
    for (const CopyInProgress* c = copiesInProgress; c != nullptr; c = c->outer) {
      if (c->oid == oid) reportDamage("id " + std::to_string(oid) + " needs a copy of itself");
    }
    CopyInProgress copy{oid, copiesInProgress};
    copiesInProgress = &copy;
    struct Pop {
      dbEngine& db;
      ~Pop() { db.copiesInProgress = db.copiesInProgress->outer; }
    } pop{*this};
    uint32_t entry = currIndex[oid];
    uint32_t size = internalObjectSize(entry);
    markChanged(oid);
    allocateSpace(size, oid);
    protectBitmap(entry & ~dbInternalObjectMarker, size);
  }
  return objectAddress(oid);
}

char* dbEngine::writableRecord(oid_t oid, uint32_t newSize) {
  recordAddress(oid);  // a record inside the file, or damage
  uint32_t oldPos = currIndex[oid];
  uint32_t oldSize = reinterpret_cast<dbRecordHeader*>(imageBase + oldPos)->size;
  hasChanges = true;
  const bool shared = isShared(oid);
  if (shared || newSize != oldSize) {
    if (shared) {
      markChanged(oid);
      protectBitmap(oldPos, oldSize);
    }
    // allocateSpace may remap the image and move currIndex: store afterwards.
    offs_t newPos = allocateSpace(newSize);
    // The old image is read while the new one is written: space handed out
    // over it means its size claims space the bitmap holds free.
    if (areasOverlap(newPos, newSize, oldPos, oldSize)) {
      reportDamage("record id " + std::to_string(oid) + " of " + std::to_string(oldSize) +
                   " bytes reaches space held free");
    }
    currIndex[oid] = newPos;
    if (!shared) {
      protectBitmap(oldPos, oldSize);
      releaseSpace(oldPos, oldSize);
    }
  }
  auto* rec = reinterpret_cast<dbRecordHeader*>(imageBase + currIndex[oid]);
  if (currIndex[oid] != oldPos) {
    const auto* old = reinterpret_cast<const dbRecordHeader*>(imageBase + oldPos);
    rec->next = old->next;
    rec->prev = old->prev;
  }
  rec->size = newSize;
  return reinterpret_cast<char*>(rec);
}

oid_t dbEngine::allocateRecord(uint32_t size) {
  hasChanges = true;
  oid_t oid = allocateIds(1);
  offs_t pos = allocateSpace(size);
  currIndex[oid] = pos;
  auto* rec = reinterpret_cast<dbRecordHeader*>(imageBase + pos);
  rec->size = size;
  rec->next = rec->prev = 0;
  return oid;
}

oid_t dbEngine::newInternalObject(uint32_t tag) {
  hasChanges = true;
  oid_t oid = allocateIds(1);
  offs_t pos = allocateSpace(internalObjectSize(tag));  // may move currIndex
  currIndex[oid] = pos + tag;
  return oid;
}

void dbEngine::dropObject(oid_t oid) {
  checkedInternalObject(oid);
  hasChanges = true;
  uint32_t entry = currIndex[oid];
  offs_t pos = entry & ~dbInternalObjectMarker;
  uint32_t size = internalObjectSize(entry);
  if (isShared(oid)) {
    protectBitmap(pos, size);
  } else {
    releaseSpace(pos, size);
  }
  releaseIds(oid, 1);
}

void dbEngine::dropRecord(oid_t oid) {
  hasChanges = true;
  offs_t pos = currIndex[oid];
  uint32_t size = reinterpret_cast<dbRecordHeader*>(recordAddress(oid))->size;
  if (isShared(oid)) {
    protectBitmap(pos, size);
  } else {
    releaseSpace(pos, size);
  }
  releaseIds(oid, 1);
}

oid_t dbEngine::allocateIds(uint32_t n) {
  dbIndexRoot& w = header->roots[1 - header->committedRoot];
  if (n == 1 && w.freeHandle != 0) {
    oid_t oid = w.freeHandle;
    // Handing out an id in use would overwrite its object.
    const uint32_t entry = oid < usedHandles ? currIndex[oid] : 0;
    if (!(entry & dbFreeHandleMarker) || (entry & ~dbFreeHandleMarker) >= usedHandles) {
      reportDamage("the free id chain reaches id " + std::to_string(oid) + ", which is not a free id");
    }
    w.freeHandle = entry & ~dbFreeHandleMarker;
    markChanged(oid);
    return oid;
  }
  if (w.indexCapacity < usedHandles + n) {
    uint64_t oldCapacity = w.indexCapacity;
    if (oldCapacity < usedHandles) reportDamage("the working index holds more ids than its capacity");
    uint64_t newCapacity = oldCapacity * 2;
    while (newCapacity < oldCapacity + n) newCapacity *= 2;
    // The changed-page bits cover so many ids, and the table must fit
    // below the end of the space objects may use.
    constexpr uint64_t maxCapacity = uint64_t{dbChangedPageWords} * 32 * handlesPerIndexPage;
    if (newCapacity > maxCapacity || newCapacity * 4 > dbObjectEndLimit() / 2) {
      dbDatabaseFull(*this, newCapacity * 4,
                     "its object index of " + std::to_string(oldCapacity) + " ids reached its limit");
    }
    offs_t pos = allocateSpace(static_cast<uint32_t>(newCapacity * 4));
    // allocateSpace may have moved the image: take addresses afterwards.
    dbIndexRoot& root = header->roots[1 - header->committedRoot];
    uint32_t* table = reinterpret_cast<uint32_t*>(imageBase + pos);
    std::memcpy(table, currIndex, static_cast<size_t>(usedHandles) * 4);
    offs_t oldPos = root.indexPos;
    currIndex = indexAddr[1 - header->committedRoot] = table;
    releaseSpace(oldPos, static_cast<uint32_t>(oldCapacity * 4));
    root.indexPos = pos;
    root.indexCapacity = static_cast<uint32_t>(newCapacity);
  }
  oid_t oid = usedHandles;
  usedHandles += n;
  header->roots[1 - header->committedRoot].handlesUsed = usedHandles;
  return oid;
}

void dbEngine::releaseIds(oid_t oid, uint32_t n) {
  dbIndexRoot& w = header->roots[1 - header->committedRoot];
  oid_t head = w.freeHandle;
  for (uint32_t k = 0; k < n; k++) {
    markChanged(oid + k);
    currIndex[oid + k] = dbFreeHandleMarker | head;
    head = oid + k;
  }
  w.freeHandle = head;
}

}  // namespace varnel
