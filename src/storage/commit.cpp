// Shadow paging: the committed root's index is never touched by a
// transaction; a commit writes everything, then flips the header's root.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/fault_points.h"
#include "storage/lock_monitor.h"
#include "storage/storage_failure.h"
#include "storage/sync_objects.h"
#include "storage/engine.h"
#include "storage/table_definition.h"

namespace varnel {

namespace {

void clearChangedWords(dbLockMonitor* monitor, uint32_t fromWord, uint32_t handles) {
  uint32_t words = (handles + 32767) / 32768;
  if (words > dbChangedPageWords) words = dbChangedPageWords;
  for (uint32_t w = fromWord; w < words; w++) monitor->changedIndexPages[w] = 0;
}

bool pageChanged(const dbLockMonitor* monitor, uint32_t page) {
  return (monitor->changedIndexPages[page / 32] >> (page % 32)) & 1;
}

}  // namespace

bool dbEngine::commit() {
  if (refuseWhenFailed()) {
    // The failure ended the transaction's work; ending it writes nothing.
    rollback();
    return false;
  }
  bool done = false;
  const bool survived = survivesDamage([&] { done = commitGuarded(); });
  // A commit that fails ends its transaction: the next operation starts
  // a new one.
  if (dbDatabaseThreadContext* ctx = threadSlot.get()) {
    ctx->failed = false;
    ctx->failure.clear();
  }
  return survived && done;
}

bool dbEngine::commitGuarded() {
  dbDatabaseThreadContext* ctx = threadSlot.get();
  if (ctx == nullptr || ctx->commitPending) return true;
  if (ctx->writeAccess && monitor->writerThreadId != ctx->threadId) {
    reportError(ErrLockLost);
    dropLostLock(ctx);
    return false;
  }
  if (ctx->writeAccess && hasChanges) {
    try {
      ctx->cursorList.forEach([](dbTransactionMember* m) { m->beforeCommit(); });
    } catch (const dbStorageFailure&) {
      // The file could not grow for it (reported already): the database
      // stays at its last commit.
      rollbackGuarded();
      return false;
    }
  }
  monitorSection.enter();
  bool pending = hasChanges && !monitor->commitActive && ctx->writeAccess;
  monitorSection.leave();
  if (pending) {
    if (commitDelaySeconds != 0) {
      dbCriticalSection cs(delayMutex);
      deferCommit(ctx);
      delayArmEvent.signal();
      return true;
    }
    return commitNow(ctx);
  }
  if (ctx->writeAccess || ctx->sharedAccess) leaveTransaction(ctx);
  return true;
}

// Flushes the mapping; a failure is reported and the transaction is undone
// instead of being committed over data that may not be on disk.
bool dbEngine::flushChecked(const char* step) {
  int rc = VARNEL_FAULT_POINT(step);
  if (rc == 0) rc = file.flush();
  if (rc == 0) return true;
  reportError(ErrFileIo, "Failed to flush database file", rc);
  return false;
}

// The commit sequence. Everything up to the root flip leaves the committed
// state untouched, so a crash before it keeps the last commit; after the
// flip's flush the new state is the committed one.
bool dbEngine::commitNow(dbDatabaseThreadContext* ctx) {
  if (!ctx->writeAccess) assertionFailed("ctx->writeAccess", __FILE__, __LINE__);
  const uint32_t c = header->committedRoot;
  const uint32_t w = 1 - c;
  const bool indexGrew = header->roots[w].indexCapacity > header->roots[c].indexCapacity;

  if (!prepareCommit(ctx, c, w, indexGrew)) return false;
  downgradeForCommit(ctx);
  if (!flushData(ctx)) return false;
  flipRoot(w);
  // After the flip the new state is the committed one whatever this flush
  // says; a failure is still reported.
  flushChecked("commit.flush-root");
  VARNEL_FAULT_POINT("commit.flushed");
  updateOldRoot(c, w, indexGrew);
  writeAheadOfUse();
  VARNEL_FAULT_POINT("commit.written-ahead");
  finishCommit(ctx, w);
  return true;
}

// Everything that may allocate, and so grow and remap the file, happens
// before readers are let in: they would read through the old mapping.
// Growth that fails (a full disk) undoes the transaction here, while the
// exclusive lock is still held.
bool dbEngine::prepareCommit(dbDatabaseThreadContext* ctx, uint32_t c, uint32_t w, bool indexGrew) {
  try {
    if (indexGrew) allocateSpareIndex(c, w);
    VARNEL_FAULT_POINT("commit.spare-allocated");
    releaseOldCopies(c);
  } catch (const dbStorageFailure&) {
    discardWorkingState();
    leaveTransaction(ctx);
    return false;
  }
  VARNEL_FAULT_POINT("commit.released");
  return true;
}

// The working index outgrew the committed table: the root that becomes the
// next working one needs a table as large.
void dbEngine::allocateSpareIndex(uint32_t c, uint32_t w) {
  const uint32_t oldCap = header->roots[c].indexCapacity;
  const uint32_t newCap = header->roots[w].indexCapacity;
  offs_t pos = allocateSpace(newCap * 4);
  header->roots[w].sparePos = pos;
  header->roots[w].spareCapacity = newCap;
  offs_t committedTable = header->roots[c].indexPos;
  protectBitmap(committedTable, oldCap * 4);
  releaseSpace(committedTable, oldCap * 4);
}

// Releases the committed copies of everything the transaction changed (on
// private bitmap pages only).
void dbEngine::releaseOldCopies(uint32_t c) {
  const uint32_t k = committedHandles / handlesPerIndexPage;
  for (uint32_t p = 0; p < k; p++) {
    if (!pageChanged(monitor, p)) continue;
    releaseOldCopies(c, p * handlesPerIndexPage, (p + 1) * handlesPerIndexPage);
  }
  releaseOldCopies(c, k * handlesPerIndexPage, committedHandles);
}

// A changed page holds a few changed entries among a thousand: runs of
// entries equal in both tables are passed eight at a time.
void dbEngine::releaseOldCopies(uint32_t c, oid_t from, oid_t end) {
  constexpr oid_t run = 8;
  oid_t oid = from;
  for (; oid + run <= end; oid += run) {
    if (std::memcmp(indexAddr[c] + oid, currIndex + oid, run * sizeof(uint32_t)) == 0) continue;
    for (oid_t i = oid; i < oid + run; i++) releaseOldCopy(c, i);
  }
  for (; oid < end; oid++) releaseOldCopy(c, oid);
}

void dbEngine::releaseOldCopy(uint32_t c, oid_t oid) {
  uint32_t oldEntry = indexAddr[c][oid];
  if (oldEntry == currIndex[oid] || (oldEntry & dbFreeHandleMarker)) return;
  const uint32_t tag = oldEntry & dbInternalObjectMarker;
  if (tag != 0 ? tag > tagHashItem || !placedInFile(oldEntry, internalObjectSize(tag)) : !recordInFile(oldEntry)) {
    char text[120];
    std::snprintf(text, sizeof text, "the committed copy of id %u (index entry 0x%08x) is not within the file", oid,
                  oldEntry);
    reportDamage(text);
  }
  offs_t pos = oldEntry & ~dbInternalObjectMarker;
  uint32_t size = tag != 0 ? internalObjectSize(oldEntry) : reinterpret_cast<dbRecordHeader*>(imageBase + pos)->size;
  releaseSpace(pos, size);
}

// Writes the new state to disk before the root names it. On failure the
// committed root still describes the last committed state.
bool dbEngine::flushData(dbDatabaseThreadContext* ctx) {
  if (flushChecked("commit.flush-data")) return true;
  discardWorkingState();
  monitorSection.enter();
  monitor->commitActive = 0;
  monitorSection.leave();
  leaveTransaction(ctx);
  return false;
}

// The moment of commit.
void dbEngine::flipRoot(uint32_t w) {
  monitorSection.enter();
  header->committedRoot = w;
  monitorSection.leave();
  VARNEL_FAULT_POINT("commit.root-flipped");
}

// Brings the old committed root up to date: it becomes the next working root.
// Readers let in by the downgrade recompute their index addresses from the
// roots inside the monitor's section; updating the roots there too keeps a
// reader thread of this process from storing a stale indexAddr[c] over
// the new one.
void dbEngine::updateOldRoot(uint32_t c, uint32_t w, bool indexGrew) {
  dbIndexRoot& oldRoot = header->roots[c];
  dbIndexRoot& newRoot = header->roots[w];
  monitorSection.enter();
  oldRoot.handlesUsed = usedHandles;
  oldRoot.freeHandle = newRoot.freeHandle;
  if (indexGrew) {
    oldRoot.indexPos = newRoot.sparePos;
    oldRoot.indexCapacity = newRoot.spareCapacity;
    oldRoot.sparePos = newRoot.indexPos;
    oldRoot.spareCapacity = newRoot.indexCapacity;
    indexAddr[c] = reinterpret_cast<uint32_t*>(imageBase + oldRoot.indexPos);
  }
  monitorSection.leave();
  if (indexGrew) {
    std::memcpy(indexAddr[c], currIndex, static_cast<size_t>(usedHandles) * 4);
    clearChangedWords(monitor, 0, usedHandles);
    return;
  }
  const uint32_t k = committedHandles / handlesPerIndexPage;
  for (uint32_t p = 0; p < k; p++) {
    if (!pageChanged(monitor, p)) continue;
    monitor->changedIndexPages[p / 32] &= ~(1u << (p % 32));
    std::memcpy(indexAddr[c] + p * handlesPerIndexPage, currIndex + p * handlesPerIndexPage, dbPageSize);
  }
  if (k * handlesPerIndexPage < usedHandles) {
    std::memcpy(indexAddr[c] + k * handlesPerIndexPage, currIndex + k * handlesPerIndexPage,
                static_cast<size_t>(usedHandles - k * handlesPerIndexPage) * 4);
    clearChangedWords(monitor, k / 32, usedHandles);
  }
}

namespace {
constexpr uint64_t writeAheadSpan = 1 << 20;
constexpr uint64_t writeAheadLowWater = 256 << 10;
}  // namespace

// Keeps about a megabyte of zeros written beyond the space in use, so that
// the next commits' new objects land on blocks the file system already
// counts as written (see dbMappedFile::writeZerosAhead). Nothing a reader
// admitted during the commit may still read lies beyond the space in use
// now or beyond the old copies this commit released. Speed only: a failure
// leaves the space as it was and the commit stands.
void dbEngine::writeAheadOfUse() {
  const uint64_t released = releasedEnd;
  releasedEnd = 0;
  // Most commits: what this process allocated stays well inside the zeros,
  // and the bitmap need not be searched for the end of the space in use.
  if (allocatedEnd + writeAheadLowWater <= writtenAheadTo) return;
  const uint64_t used = std::max(usedSpaceEnd(), released);
  allocatedEnd = std::max(allocatedEnd, used);
  if (writtenAheadTo >= used + writeAheadLowWater) return;
  const uint64_t from = (std::max(used, writtenAheadTo) + dbPageSize - 1) / dbPageSize * dbPageSize;
  const uint64_t to = std::min<uint64_t>(file.getSize(), from + writeAheadSpan);
  if (from >= to) return;
  if (file.writeZerosAhead(from, to) == 0) writtenAheadTo = to;
}

void dbEngine::finishCommit(dbDatabaseThreadContext* ctx, uint32_t w) {
  monitorSection.enter();
  hasChanges = false;
  monitor->commitActive = 0;
  monitor->committedRoot = static_cast<int32_t>(w);
  monitorSection.leave();
  leaveTransaction(ctx);
}

bool dbEngine::rollback() {
  const bool done = survivesDamage([&] { rollbackGuarded(); });
  if (dbDatabaseThreadContext* ctx = threadSlot.get()) {
    ctx->failed = false;
    ctx->failure.clear();
  }
  return done;
}

void dbEngine::rollbackGuarded() {
  dbDatabaseThreadContext* ctx = threadSlot.get();
  if (ctx == nullptr) return;
  if (hasChanges && !ctx->commitPending && ctx->writeAccess) {
    discardWorkingState();
    // The transaction stays open while the first opener is inside open;
    // what its members held back belongs to the discarded work.
    resetTransactionMembers(ctx);
  }
  if (monitor->nUsers != 0 && (ctx->writeAccess || ctx->sharedAccess)) leaveTransaction(ctx);
}

// Brings the working index back to the committed one. Restoring the entries
// of the bitmap pages frees everything the transaction allocated.
void dbEngine::discardWorkingState() {
  const uint32_t c = header->committedRoot;
  const uint32_t w = 1 - c;
  // The table the working root had when the transaction began.
  uint32_t* table = reinterpret_cast<uint32_t*>(imageBase + header->roots[c].sparePos);
  uint32_t pages = (committedHandles + handlesPerIndexPage - 1) / handlesPerIndexPage;
  // When the working index moved to a larger table, the old one was freed
  // and its space may have been reused by this transaction: copy it whole.
  const bool moved = table != currIndex;
  for (uint32_t p = 0; p < pages; p++) {
    if (moved || pageChanged(monitor, p)) {
      std::memcpy(table + p * handlesPerIndexPage, indexAddr[c] + p * handlesPerIndexPage, dbPageSize);
    }
  }
  clearChangedWords(monitor, 0, usedHandles);
  header->roots[w].indexPos = header->roots[c].sparePos;
  header->roots[w].indexCapacity = header->roots[c].spareCapacity;
  header->roots[w].handlesUsed = committedHandles;
  header->roots[w].freeHandle = header->roots[c].freeHandle;
  // A commit that failed after growing the index pointed the spare at a
  // table that is free again.
  header->roots[w].sparePos = header->roots[c].indexPos;
  header->roots[w].spareCapacity = header->roots[c].indexCapacity;
  currIndex = indexAddr[w] = table;
  usedHandles = committedHandles;
  cutUncommittedLinks();
  hasChanges = false;
  // An allocation abandoned by a failure left its area on the chain.
  pendingAreas = nullptr;
  // The space the transaction took is free again: the hints may now be too
  // low, and the cursors would pass over that space.
  for (uint32_t i = 0; i < dbFirstRecordId; i++) pageFreeHint[i] = 0x7FFFFFFF;
  smallScanPage = pageScanPage = dbBitmapFirstId;
  smallScanOffset = pageScanOffset = 0;
}

void dbEngine::endTransactionAfterFailure(dbDatabaseThreadContext* ctx) {
  if (ctx == nullptr) return;
  markFailed(ctx);
  if (hasChanges && (ctx->writeAccess || monitor->commitActive)) discardWorkingState();
  if (ctx->writeAccess || ctx->sharedAccess) leaveTransaction(ctx);
}

// Runs on the failing thread: its last error is the failure.
void dbEngine::markFailed(dbDatabaseThreadContext* ctx) {
  if (ctx->failed) return;  // the first failure is the one to name
  ctx->failed = true;
  ctx->failure = lastErrorMessage();
  if (ctx->failure.empty()) ctx->failure = "an operation failed";
}

bool dbEngine::transactionFailed() const {
  const dbDatabaseThreadContext* ctx = threadSlot.get();
  return ctx != nullptr && ctx->failed;
}

bool dbEngine::refuseWhenFailed() {
  const dbDatabaseThreadContext* ctx = threadSlot.get();
  if (ctx == nullptr || !ctx->failed) return false;
  const std::string text = "Transaction failed and must be rolled back: " + ctx->failure;
  reportError(ErrTransactionFailed, text.c_str());
  return true;
}

// An insert links its new record from the table's committed last record in
// place; undoing the insert must cut that link. This runs on the way out of
// a failed transaction: damage met here is skipped, not reported, and left
// for the next reader.
void dbEngine::cutUncommittedLinks() {
  auto record = [&](oid_t id, uint32_t least) -> char* {
    if (id == 0 || id >= usedHandles || !recordInFile(currIndex[id]) || !placedInFile(currIndex[id], least)) {
      return nullptr;
    }
    return imageBase + currIndex[id];
  };
  auto cut = [&](oid_t last) {
    if (auto* rec = reinterpret_cast<dbRecordHeader*>(record(last, sizeof(dbRecordHeader)))) {
      if (rec->next != 0) rec->next = 0;
    }
  };
  const auto* meta = reinterpret_cast<const dbTableDefinition*>(record(dbMetatableId, sizeof(dbTableDefinition)));
  if (meta == nullptr) return;
  cut(meta->lastRow);
  // A damaged row list may loop: no list has more rows than there are ids.
  uint32_t rows = 0;
  for (oid_t row = meta->firstRow; row != 0 && rows < usedHandles; rows++) {
    const auto* def = reinterpret_cast<const dbTableDefinition*>(record(row, sizeof(dbTableDefinition)));
    if (def == nullptr) break;
    cut(def->lastRow);
    row = def->header.next;
  }
}

void dbEngine::restoreWorkingIndex() {
  const uint32_t c = header->committedRoot;
  const uint32_t w = 1 - c;
  header->size = file.getSize();
  dbIndexRoot& cr = header->roots[c];
  dbIndexRoot& wr = header->roots[w];
  wr.handlesUsed = cr.handlesUsed;
  wr.freeHandle = cr.freeHandle;
  wr.indexPos = cr.sparePos;
  wr.indexCapacity = cr.spareCapacity;
  wr.sparePos = cr.indexPos;
  wr.spareCapacity = cr.indexCapacity;
  indexAddr[c] = reinterpret_cast<uint32_t*>(imageBase + cr.indexPos);
  indexAddr[w] = reinterpret_cast<uint32_t*>(imageBase + wr.indexPos);
  currIndex = indexAddr[w];
  for (uint32_t i = 0; i < cr.handlesUsed; i++) {
    if (currIndex[i] != indexAddr[c][i]) currIndex[i] = indexAddr[c][i];
  }
  usedHandles = committedHandles = cr.handlesUsed;
  cutUncommittedLinks();
  std::memset(monitor->changedIndexPages, 0, sizeof monitor->changedIndexPages);
  VARNEL_FAULT_POINT("recovery.restored");
}

}  // namespace varnel
