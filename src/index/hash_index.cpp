// Hash index: a header, a bucket array spread over page objects with
// consecutive ids, and one chain item per indexed record. Chains hold ids, so
// pages and items may move (private copies) without relinking anything.
#include <cstring>

#include "index/index_keys.h"
#include "schema/stored_scalars.h"
#include "varnel/class.h"
#include "storage/engine.h"
#include "storage/unreported_error.h"
#include "varnel/error.h"
#include "index/index.h"
#include "storage/table_definition.h"

namespace varnel {

namespace {

// A damaged index is reported where it is read; the walk is then abandoned
// by this exception (select execution catches it, maintenance reports it).
[[noreturn]] void damaged() { throw dbEvaluationError{ErrDatabaseDamaged, "database is damaged", 0}; }

bool hasTag(const dbEngine& engine, oid_t id, uint32_t tag) {
  return id >= dbFirstRecordId && id < engine.getUsedHandles() &&
         (engine.indexEntry(id) & (dbFreeHandleMarker | dbInternalObjectMarker)) == tag;
}

// An object of the given tag whose whole size lies in the file: an entry
// with the right tag can still point anywhere.
const char* placedObject(const dbEngine& engine, oid_t id, uint32_t tag) {
  if (!hasTag(engine, id, tag) || !engine.placedInFile(engine.indexEntry(id), internalObjectSize(tag))) damaged();
  return engine.objectAddress(id);
}

uint32_t pagesFor(uint32_t bucketCount) { return static_cast<uint32_t>((uint64_t{bucketCount} + 1) / dbBucketsPerPage); }

// Every later step divides by the bucket count and indexes pages from the
// first page id, so both are checked before the header is used.
const dbHashTable* header(const dbEngine& engine, oid_t headerId) {
  const auto* h = reinterpret_cast<const dbHashTable*>(placedObject(engine, headerId, tagHashTable));
  const uint64_t buckets = uint64_t{h->bucketCount} + 1;
  if (h->bucketCount < dbInitialHashBuckets || (buckets & (buckets - 1)) != 0 || h->firstPage < dbFirstRecordId ||
      uint64_t{h->firstPage} + pagesFor(h->bucketCount) > engine.getUsedHandles()) {
    damaged();
  }
  return h;
}

dbHashTable* writableHeader(dbEngine& engine, oid_t headerId) {
  return reinterpret_cast<dbHashTable*>(engine.writableObject(headerId));
}

const dbHashItem* item(const dbEngine& engine, oid_t itemId) {
  return reinterpret_cast<const dbHashItem*>(placedObject(engine, itemId, tagHashItem));
}

// Chains are walked at most once per id: a longer walk is a cycle.
void countStep(const dbEngine& engine, uint32_t& steps) {
  if (++steps > engine.getUsedHandles()) damaged();
}

oid_t recordOf(const dbEngine& engine, const dbHashItem* it) {
  const oid_t id = it->recordId;
  if (id < dbFirstRecordId || id >= engine.getUsedHandles() || !isLiveRecordEntry(engine.indexEntry(id))) damaged();
  return id;
}

dbHashItem* writableItem(dbEngine& engine, oid_t itemId) {
  return reinterpret_cast<dbHashItem*>(engine.writableObject(itemId));
}

const oid_t* bucketPage(const dbEngine& engine, oid_t pageId) {
  return reinterpret_cast<const oid_t*>(placedObject(engine, pageId, tagPage));
}

oid_t bucketHead(const dbEngine& engine, oid_t firstPage, uint32_t bucket) {
  return bucketPage(engine, firstPage + bucket / dbBucketsPerPage)[bucket % dbBucketsPerPage];
}

// Reports what `damaged` threw; the index is left as far as it was changed,
// for the transaction to be rolled back.
template <class Work>
void reportingDamage(dbEngine& engine, Work&& work) {
  try {
    work();
  } catch (const dbEvaluationError& e) {
    engine.reportError(e.kind, e.message, e.argument);
  }
}

void setBucket(dbEngine& engine, oid_t firstPage, uint32_t bucket, oid_t itemId) {
  auto* page = reinterpret_cast<oid_t*>(engine.writableObject(firstPage + bucket / dbBucketsPerPage));
  page[bucket % dbBucketsPerPage] = itemId;
}

// The database offers no way to give a whole range of ids the entries of one
// area; bucket arrays are the only objects made like that, so their entries
// are stored here, in the working index the header's working root names.
void storePageEntries(dbEngine& engine, oid_t firstPage, offs_t pos, uint32_t nPages) {
  const dbFileHeader* h = engine.getHeader();
  auto* index = reinterpret_cast<uint32_t*>(engine.getImageBase() + h->roots[1 - h->committedRoot].indexPos);
  for (uint32_t j = 0; j < nPages; j++) index[firstPage + j] = (pos + j * dbPageSize) | tagPage;
  engine.markModified();
}

// Ids and one page-aligned zeroed area for a bucket array; the ids'
// entries are for the caller to store.
offs_t allocateBucketArea(dbEngine& engine, uint32_t nPages, oid_t* firstPage) {
  *firstPage = engine.allocateIds(nPages);
  offs_t pos = engine.allocateSpace(nPages * dbPageSize);
  if ((pos & (dbPageSize - 1)) != 0) assertionFailed("(pos & (dbPageSize-1)) == 0", __FILE__, __LINE__);
  std::memset(engine.getImageBase() + pos, 0, static_cast<size_t>(nPages) * dbPageSize);
  return pos;
}

// The hash multiplies by 31, so a table whose size is a multiple of 31
// gives codes that are multiples of 31 (every integer below 2^24) only a
// 31st of its buckets; such sizes are never used.
uint32_t usableBucketCount(uint64_t n) {
  while (n % 31 == 0) n = n * 2 + 1;
  return static_cast<uint32_t>(n);
}

// More rows than buckets, and either two thirds of the buckets in use or, for
// keys whose codes crowd into few buckets, more than two rows per bucket: the
// used-bucket rule alone would never grow a table whose keys share codes.
bool shouldGrow(const dbHashTable& h, uint32_t rowCount) {
  if (rowCount <= h.bucketCount || h.bucketCount >= 0x7FFFFFFFu) return false;
  return h.bucketCount < uint64_t{h.usedBuckets} * 3 / 2 || rowCount / 2 > h.bucketCount;
}

// Rebuilds the bucket array with the next usable size. Items keep their full
// hash codes, so no record is read.
void growBuckets(dbEngine& engine, oid_t headerId) {
  const uint32_t oldCount = header(engine, headerId)->bucketCount;
  const oid_t oldFirst = header(engine, headerId)->firstPage;
  const uint32_t newCount = hashBucketCountAfter(oldCount);
  const uint32_t oldPages = pagesFor(oldCount);
  const uint32_t newPages = pagesFor(newCount);

  oid_t newFirst;
  const offs_t area = allocateBucketArea(engine, newPages, &newFirst);
  dbHashTable* hdr = writableHeader(engine, headerId);
  hdr->bucketCount = newCount;
  hdr->firstPage = newFirst;

  uint32_t used = 0;
  uint32_t steps = 0;
  for (uint32_t p = 0; p < oldPages; p++) {
    const oid_t pageId = oldFirst + p;
    for (uint32_t j = 0; j < dbBucketsPerPage; j++) {
      oid_t itemId = bucketPage(engine, pageId)[j];
      while (itemId != 0) {
        countStep(engine, steps);
        const dbHashItem* it = item(engine, itemId);
        const oid_t next = it->nextItem;
        const uint32_t b = it->hashCode % newCount;
        const oid_t head = reinterpret_cast<const oid_t*>(engine.getImageBase() + area)[b];
        if (head == 0) used += 1;
        if (it->nextItem != head) writableItem(engine, itemId)->nextItem = head;
        // The copy above may have moved the image.
        reinterpret_cast<oid_t*>(engine.getImageBase() + area)[b] = itemId;
        itemId = next;
      }
    }
    engine.dropObject(pageId);
  }
  writableHeader(engine, headerId)->usedBuckets = used;
  storePageEntries(engine, newFirst, area, newPages);
}

bool keysEqual(const dbEngine& engine, const dbIndexSearch& s, const char* record, size_t keyLength) {
  if (s.keyType == dbField::tpString) {
    dbVarying v;
    std::memcpy(&v, record + s.fieldOffset, sizeof v);
    if (v.size != keyLength + 1) return false;
    engine.checkStoredBytes(record + v.offs, v.size, true);
    return std::memcmp(record + v.offs, s.lowKey, keyLength) == 0;
  }
  const void* field = record + s.fieldOffset;
  if (s.comparator != nullptr) return s.comparator(s.lowKey, field, s.keySize) == 0;
  // Integer keys, the common case, without a call.
  if (s.keySize == 4) return loadStored<uint32_t>(s.lowKey) == loadStored<uint32_t>(field);
  if (s.keySize == 8) return loadStored<uint64_t>(s.lowKey) == loadStored<uint64_t>(field);
  return std::memcmp(s.lowKey, field, s.keySize) == 0;
}

}  // namespace

uint32_t hashBucketCountAfter(uint32_t bucketCount) { return usableBucketCount(uint64_t{bucketCount} * 2 + 1); }

oid_t createHashIndex(dbEngine& engine, uint32_t expectedRecords) {
  uint32_t count = dbInitialHashBuckets;
  while (count <= expectedRecords && count < 0x7FFFFFFFu) count = hashBucketCountAfter(count);
  const oid_t headerId = engine.newInternalObject(tagHashTable);
  const uint32_t nPages = pagesFor(count);
  oid_t firstPage;
  const offs_t area = allocateBucketArea(engine, nPages, &firstPage);
  storePageEntries(engine, firstPage, area, nPages);
  dbHashTable* hdr = writableHeader(engine, headerId);
  hdr->bucketCount = count;
  hdr->usedBuckets = 0;
  hdr->firstPage = firstPage;
  return headerId;
}

void hashInsert(dbEngine& engine, oid_t headerId, oid_t recordId, int type, uint32_t recordSize,
                uint32_t recordOffset, uint32_t rowCount) {
  reportingDamage(engine, [&] {
    const dbKeyField key{type, recordSize, recordOffset, nullptr};
    const uint32_t h = key.hashOf(engine, recordId);
    if (shouldGrow(*header(engine, headerId), rowCount)) growBuckets(engine, headerId);
    const uint32_t bucket = h % header(engine, headerId)->bucketCount;
    const oid_t firstPage = header(engine, headerId)->firstPage;
    const oid_t head = bucketHead(engine, firstPage, bucket);
    const oid_t itemId = engine.newInternalObject(tagHashItem);
    dbHashItem* it = writableItem(engine, itemId);
    it->nextItem = head;
    it->recordId = recordId;
    it->hashCode = h;
    setBucket(engine, firstPage, bucket, itemId);
    if (head == 0) writableHeader(engine, headerId)->usedBuckets += 1;
  });
}

void hashRemove(dbEngine& engine, oid_t headerId, oid_t recordId, int type, uint32_t recordSize,
                uint32_t recordOffset) {
  reportingDamage(engine, [&] {
    const dbKeyField key{type, recordSize, recordOffset, nullptr};
    const uint32_t h = key.hashOf(engine, recordId);
    const uint32_t bucket = h % header(engine, headerId)->bucketCount;
    const oid_t firstPage = header(engine, headerId)->firstPage;
    oid_t prev = 0;
    oid_t itemId = bucketHead(engine, firstPage, bucket);
    uint32_t steps = 0;
    while (itemId != 0 && item(engine, itemId)->recordId != recordId) {
      countStep(engine, steps);
      prev = itemId;
      itemId = item(engine, itemId)->nextItem;
    }
    // The record's key leads to no item of it: the index and the record
    // disagree, which a damaged file can cause, so it is damage, not an
    // assertion that would end the host process.
    if (itemId == 0) damaged();
    const oid_t next = item(engine, itemId)->nextItem;
    if (prev != 0) {
      writableItem(engine, prev)->nextItem = next;
    } else {
      setBucket(engine, firstPage, bucket, next);
      if (next == 0) writableHeader(engine, headerId)->usedBuckets -= 1;
    }
    engine.dropObject(itemId);
  });
}

namespace {

// The chain walk behind both search forms: `add` and `accept` are called
// directly (the sink form pays its virtual calls and no more).
template <class Add, class Accept>
bool searchChain(dbEngine& engine, oid_t headerId, dbIndexSearch& search, Add&& add, Accept&& accept) {
  search.itemsExamined = 0;
  const size_t keyLength =
      search.keyType == dbField::tpString ? std::strlen(static_cast<const char*>(search.lowKey)) : search.keySize;
  const uint32_t h = hashKeyBytes(search.lowKey, keyLength);
  const dbHashTable* hdr = header(engine, headerId);
  oid_t itemId = bucketHead(engine, hdr->firstPage, h % hdr->bucketCount);
  uint32_t steps = 0;
  // The chain is walked a few items ahead of the comparisons: the records
  // of the items whose stored code is equal (the only ones read) are asked
  // for first, so their cache misses overlap each other and the walk.
  constexpr uint32_t ahead = 16;
  oid_t candidates[ahead];  // record id, or 0 when the stored code differs
  while (itemId != 0) {
    uint32_t n = 0;
    for (; n < ahead && itemId != 0; n++) {
      countStep(engine, steps);
      const dbHashItem* it = item(engine, itemId);
      itemId = it->nextItem;
      if (itemId != 0 && itemId < engine.getUsedHandles()) __builtin_prefetch(engine.objectAddress(itemId));
      candidates[n] = 0;
      if (it->hashCode == h) {
        candidates[n] = recordOf(engine, it);
        // Only the entry is read: recordAddress would wait for the record's
        // size, the very miss this is to overlap. It checks the record below.
        __builtin_prefetch(engine.objectAddress(candidates[n]) + search.fieldOffset);
      }
    }
    for (uint32_t i = 0; i < n; i++) {
      search.itemsExamined += 1;
      const oid_t recordId = candidates[i];
      if (recordId == 0) continue;
      const char* record = engine.recordAddress(recordId);
      if (keysEqual(engine, search, record, keyLength) && accept(recordId, record)) {
        if (!add(recordId)) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool hashSearch(dbEngine& engine, oid_t headerId, dbIndexSearch& search, const dbIdVisitor& add,
                const dbIdFilter& accept) {
  return searchChain(engine, headerId, search, add, [&](oid_t id, const char*) { return !accept || accept(id); });
}

bool hashSearch(dbEngine& engine, oid_t headerId, dbIndexSearch& search, dbIdSink& sink) {
  auto add = [&sink](oid_t id) { return sink.add(id); };
  if (!sink.tests) return searchChain(engine, headerId, search, add, [](oid_t, const char*) { return true; });
  return searchChain(engine, headerId, search, add,
                     [&sink](oid_t id, const char* record) { return sink.accepts(id, record); });
}

namespace {

void purgeChains(dbEngine& engine, oid_t headerId) {
  const uint32_t nPages = pagesFor(header(engine, headerId)->bucketCount);
  const oid_t firstPage = header(engine, headerId)->firstPage;
  uint32_t steps = 0;
  for (uint32_t p = 0; p < nPages; p++) {
    bool touched = false;
    for (uint32_t j = 0; j < dbBucketsPerPage; j++) {
      oid_t itemId = bucketPage(engine, firstPage + p)[j];
      touched |= itemId != 0;
      while (itemId != 0) {
        countStep(engine, steps);
        const oid_t next = item(engine, itemId)->nextItem;
        engine.dropObject(itemId);
        itemId = next;
      }
    }
    // A page without chains is zero already: no need to copy it.
    if (touched) std::memset(engine.writableObject(firstPage + p), 0, dbPageSize);
  }
  if (header(engine, headerId)->usedBuckets != 0) writableHeader(engine, headerId)->usedBuckets = 0;
}

void dropAll(dbEngine& engine, oid_t headerId) {
  const uint32_t nPages = pagesFor(header(engine, headerId)->bucketCount);
  const oid_t firstPage = header(engine, headerId)->firstPage;
  uint32_t steps = 0;
  for (uint32_t p = 0; p < nPages; p++) {
    for (uint32_t j = 0; j < dbBucketsPerPage; j++) {
      oid_t itemId = bucketPage(engine, firstPage + p)[j];
      while (itemId != 0) {
        countStep(engine, steps);
        const oid_t next = item(engine, itemId)->nextItem;
        engine.dropObject(itemId);
        itemId = next;
      }
    }
    engine.dropObject(firstPage + p);
  }
  engine.dropObject(headerId);
}

}  // namespace

void hashPurge(dbEngine& engine, oid_t headerId) {
  reportingDamage(engine, [&] { purgeChains(engine, headerId); });
}

void hashDrop(dbEngine& engine, oid_t headerId) {
  reportingDamage(engine, [&] { dropAll(engine, headerId); });
}

}  // namespace varnel
