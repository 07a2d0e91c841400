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

class dbDatabase;
class dbAnyCursor;
class dbExprNode;

using dbRawCompare = int (*)(const void*, const void*, size_t);

// A search request handed to the hash index and the T-tree.
//
// Keys are addressed by pointer: for scalars and references the pointer
// addresses a value of the field's own width and type, for raw fields
// `keySize` bytes, and for strings the first character of a NUL-terminated
// text. `lowKey` is the key of an equality search.
struct dbIndexSearch {
  dbDatabase* db = nullptr;
  const dbExprNode* filter = nullptr;  // further condition, null = none
  dbAnyCursor* cursor = nullptr;    // receives the found ids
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
oid_t createHashIndex(dbDatabase* db, uint32_t expectedRecords);
// rowCount 0: the index never grows (updates).
void hashInsert(dbDatabase* db, oid_t headerId, oid_t recordId, int type, uint32_t recordSize,
                uint32_t recordOffset, uint32_t rowCount);
void hashRemove(dbDatabase* db, oid_t headerId, oid_t recordId, int type, uint32_t recordSize,
                uint32_t recordOffset);
void hashPurge(dbDatabase* db, oid_t headerId);
void hashDrop(dbDatabase* db, oid_t headerId);

// Equality search on search.lowKey: every matching record accepted by
// `accept` is given to `add`, newest first; false from `add` stops. Returns
// false when stopped.
bool hashSearch(oid_t headerId, dbIndexSearch& search, const dbIdVisitor& add, const dbIdFilter& accept);
// The same, filling search.cursor and testing search.filter (evaluated
// for the cursor's table with its parameters). False when the cursor's row
// limit stopped it.
bool hashSearch(dbDatabase* db, oid_t headerId, dbIndexSearch& search);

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

oid_t createTree(dbDatabase* db);
void treeInsert(dbDatabase* db, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                dbRawCompare rawCompare, uint32_t recordOffset);
// The same, held back inside the calling thread's exclusive transaction
// until the tree is next used or the transaction commits; what was held
// back then goes in in key order (equal keys in the order of the calls).
void treeInsertLater(dbDatabase* db, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                     dbRawCompare rawCompare, uint32_t recordOffset);
void treeRemove(dbDatabase* db, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                dbRawCompare rawCompare, uint32_t recordOffset);
void treePurge(dbDatabase* db, oid_t rootId);
void treeDrop(dbDatabase* db, oid_t rootId);

// Ascending walk of the records between the bounds of `search`; ends at the
// high bound, and returns false when `add` stopped it.
bool treeSearch(oid_t rootId, dbIndexSearch& search, const dbIdVisitor& add, const dbIdFilter& accept);
bool treeWalkForward(dbDatabase* db, oid_t rootId, const dbIdVisitor& add, const dbIdFilter& accept = {});
bool treeWalkBackward(dbDatabase* db, oid_t rootId, const dbIdVisitor& add, const dbIdFilter& accept = {});

// Cursor forms: found ids go to the cursor's selection through
// addToSelection; conditions and search.filter are evaluated for the
// cursor's table with its parameters. False when the row limit stopped them.
bool treeSearch(dbDatabase* db, oid_t rootId, dbIndexSearch& search);
bool treeWalkForward(dbDatabase* db, oid_t rootId, dbAnyCursor* cursor);
bool treeWalkBackward(dbDatabase* db, oid_t rootId, dbAnyCursor* cursor);
bool treeWalkForwardWhere(dbDatabase* db, oid_t rootId, dbAnyCursor* cursor, const dbExprNode* condition);
bool treeWalkBackwardWhere(dbDatabase* db, oid_t rootId, dbAnyCursor* cursor, const dbExprNode* condition);

}  // namespace varnel
