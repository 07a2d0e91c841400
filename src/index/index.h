// The two index kinds kept inside the database file: hash indices (equality)
// and T-trees (order, ranges). Both consist of internal objects addressed by
// id, so they are covered by copy-on-write and commit like records. Keys are
// never copied into the index: they are read from the indexed record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "storage/file_layout.h"

namespace varnel {

class dbEngine;

using dbRawCompare = int (*)(const void*, const void*, size_t);

// A search request handed to the hash index and the T-tree.
//
// Keys are addressed by pointer: for scalars and references the pointer
// addresses a value of the field's own width and type, for raw fields
// `keySize` bytes, and for strings the first character of a NUL-terminated
// text. `lowKey` is the key of an equality search.
struct dbIndexSearch {
  const void* lowKey = nullptr;     // null = unbounded
  bool lowKeyInclusive = false;
  const void* highKey = nullptr;    // null = unbounded
  bool highKeyInclusive = false;
  int keyType = 0;                  // dbField::tp... of the stored field
  uint32_t keySize = 0;             // the field's recordSize
  dbRawCompare comparator = nullptr;  // the field's rawCompare
  uint32_t fieldOffset = 0;         // the field's recordOffset
  uint32_t itemsExamined = 0;
};

// Receives found ids; returning false stops the producer.
using dbIdVisitor = std::function<bool(oid_t)>;
// Decides whether a found id is passed on; an empty predicate accepts all.
using dbIdFilter = std::function<bool(oid_t)>;

// What a search or walk hands the ids it finds to, when the caller keeps
// them somewhere of its own and may test each first. One virtual call per
// id, where the std::function forms make two.
class dbIdSink {
 public:
  // `tests`: accepts() is to be asked for every id (otherwise it is not).
  explicit dbIdSink(bool tests) : tests(tests) {}
  virtual ~dbIdSink() = default;
  // Whether `id` is passed on to add. `record` is the record as the search
  // has read it through recordAddress, or null when it has not.
  virtual bool accepts(oid_t id, const char* record) = 0;
  // Takes a found id; false stops the search.
  virtual bool add(oid_t id) = 0;

  const bool tests;

 protected:
  dbIdSink(const dbIdSink&) = default;
  dbIdSink& operator=(const dbIdSink&) = delete;
};

// ---- Hash index -----------------------------------------------------------

// Stored header (tagHashTable).
struct dbHashTable {
  uint32_t bucketCount;  // always 2^k - 1
  uint32_t usedBuckets;
  oid_t firstPage;       // bucket pages have consecutive ids
};
static_assert(sizeof(dbHashTable) == 12);

// Stored chain item (tagHashItem).
struct dbHashItem {
  oid_t nextItem;
  oid_t recordId;
  uint32_t hashCode;
};
static_assert(sizeof(dbHashItem) == 12);

constexpr uint32_t dbInitialHashBuckets = 16383;
constexpr uint32_t dbBucketsPerPage = dbPageSize / sizeof(oid_t);

// h = h * 31 + byte over the key bytes, wrapping.
uint32_t hashKeyBytes(const void* key, size_t size);

// The size a table of `bucketCount` buckets grows to: 2N + 1, or further
// when that is a multiple of 31.
uint32_t hashBucketCountAfter(uint32_t bucketCount);

// Damaged headers, pages and chains are reported as ErrDatabaseDamaged
// ("database is damaged"): searches end by throwing dbEvaluationError, the
// maintenance operations report through the handler and return.
oid_t createHashIndex(dbEngine& engine, uint32_t expectedRecords);
// rowCount 0: the index never grows (updates).
void hashInsert(dbEngine& engine, oid_t headerId, oid_t recordId, int type, uint32_t recordSize,
                uint32_t recordOffset, uint32_t rowCount);
void hashRemove(dbEngine& engine, oid_t headerId, oid_t recordId, int type, uint32_t recordSize,
                uint32_t recordOffset);
void hashPurge(dbEngine& engine, oid_t headerId);
void hashDrop(dbEngine& engine, oid_t headerId);

// Equality search on search.lowKey: every matching record accepted by
// `accept` is given to `add`, newest first; false from `add` stops. Returns
// false when stopped.
bool hashSearch(dbEngine& engine, oid_t headerId, dbIndexSearch& search, const dbIdVisitor& add,
                const dbIdFilter& accept);
// The same through a sink, given each record the search has read.
bool hashSearch(dbEngine& engine, oid_t headerId, dbIndexSearch& search, dbIdSink& sink);

// ---- T-tree ---------------------------------------------------------------

constexpr uint32_t dbTtreeNodeCapacity = 125;
// A node holding at most this many ids takes a replacement from a subtree on
// removal instead of shrinking.
constexpr uint32_t dbTtreeRefillLimit = 123;

// Stored root object (tagTreeRoot); its id never changes.
struct dbTtreeRoot {
  oid_t rootNode;
};
static_assert(sizeof(dbTtreeRoot) == 4);

// Stored node (tagTreeNode).
struct dbTtreeNode {
  oid_t leftNode;
  oid_t rightNode;
  int8_t balance;  // height(right) - height(left)
  uint8_t padding;
  uint16_t itemCount;
  oid_t items[dbTtreeNodeCapacity];  // ascending by key
};
static_assert(sizeof(dbTtreeNode) == 512);

oid_t createTree(dbEngine& engine);
void treeInsert(dbEngine& engine, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                dbRawCompare rawCompare, uint32_t recordOffset);
// The same, held back inside the calling thread's exclusive transaction
// until the tree is next used or the transaction commits; what was held
// back then goes in in key order (equal keys in the order of the calls).
void treeInsertLater(dbEngine& engine, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                     dbRawCompare rawCompare, uint32_t recordOffset);
void treeRemove(dbEngine& engine, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                dbRawCompare rawCompare, uint32_t recordOffset);
void treePurge(dbEngine& engine, oid_t rootId);
void treeDrop(dbEngine& engine, oid_t rootId);

// Ascending walk of the records between the bounds of `search`; ends at the
// high bound, and returns false when `add` stopped it.
bool treeSearch(dbEngine& engine, oid_t rootId, dbIndexSearch& search, const dbIdVisitor& add,
                const dbIdFilter& accept);
bool treeWalkForward(dbEngine& engine, oid_t rootId, const dbIdVisitor& add, const dbIdFilter& accept = {});
bool treeWalkBackward(dbEngine& engine, oid_t rootId, const dbIdVisitor& add, const dbIdFilter& accept = {});

// The same through a sink: a range search hands it the records it has read
// for the high bound, the walks hand it none.
bool treeSearch(dbEngine& engine, oid_t rootId, dbIndexSearch& search, dbIdSink& sink);
bool treeWalkForward(dbEngine& engine, oid_t rootId, dbIdSink& sink);
bool treeWalkBackward(dbEngine& engine, oid_t rootId, dbIdSink& sink);

// Hands the index operations to the schema binding (see schema/index_hooks.h):
// every program that links the indices brings them in, so binding a schema
// can create and drop them.
bool registerIndexHooks();
inline const bool indexOperationsRegistered = registerIndexHooks();

}  // namespace varnel
