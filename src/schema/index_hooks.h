// The index operations that binding the schema needs: creating an index for
// a field that gained an index flag, filling it with the table's rows and
// dropping one that lost its flag. The indices are kept by the layer above,
// which registers them wherever its header or the cursor header is included.
#pragma once
#include <cstddef>
#include <cstdint>

#include "storage/file_layout.h"

namespace varnel {

class dbEngine;

struct dbIndexHooks {
  oid_t (*newHashIndex)(dbEngine& engine, uint32_t expectedRecords);
  void (*addToHashIndex)(dbEngine& engine, oid_t headerId, oid_t recordId, int type, uint32_t recordSize,
                         uint32_t recordOffset, uint32_t rowCount);
  void (*dropHashIndex)(dbEngine& engine, oid_t headerId);
  oid_t (*newTree)(dbEngine& engine);
  // May hold the insertion back until the transaction commits or the tree
  // is next read.
  void (*addToTree)(dbEngine& engine, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                    int (*rawCompare)(const void*, const void*, size_t), uint32_t recordOffset);
  void (*dropTree)(dbEngine& engine, oid_t rootId);
};

void useIndexHooks(const dbIndexHooks* hooks);
// The registered hooks; asserts that they are there.
const dbIndexHooks& indexHooks();

}  // namespace varnel
