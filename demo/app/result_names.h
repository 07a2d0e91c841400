// The buyer and product names a query result shows, read once per record.
//
// A result lists tens of thousands of contracts that share a few thousand
// buyers and products. Moving a cursor onto the same buyer again for every
// row, and reading its texts where they lie scattered in the image, costs
// far more than the row itself; so each record's texts are read once and
// copied into a small table. What was read stays true only while the
// thread's transaction lasts: the engine tells this object when it ends (it
// is a member of the transaction while it holds anything).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "app/seekable_cursor.h"
#include "model/schema.h"

class resultNames : public varnel::dbTransactionMember {
 public:
  // A copied text; null data when the record named is not live.
  struct text {
    const char* data = nullptr;
    uint32_t size = 0;
  };
  struct buyerTexts {
    text name;
    text email;
  };

  // Records not met before are read by moving these cursors.
  resultNames(seekableCursor<rBuyer>& buyerCursor, seekableCursor<rProduct>& productCursor);
  ~resultNames() override;
  resultNames(const resultNames&) = delete;
  resultNames& operator=(const resultNames&) = delete;

  // The texts stay valid until the transaction ends.
  buyerTexts buyer(dbReference<rBuyer> ref);
  text product(dbReference<rProduct> ref);

  // The transaction ended: what was read may have changed.
  void reset() override;

 private:
  // The copies do not move with the image.
  void relocate(char*, uint32_t, ptrdiff_t) override {}

  // Record id -> its entry: open addressing in one array, so that a lookup
  // is one probe into memory that stays in the cache.
  class idTable {
   public:
    // The entry of `id` (never 0); `added` tells that it is new and holds
    // `next`.
    uint32_t find(varnel::oid_t id, uint32_t next, bool& added);
    void clear();

   private:
    struct slot {
      varnel::oid_t id;
      uint32_t entry;
    };
    void grow();
    std::vector<slot> cells;
    uint32_t used = 0;
  };

  text copy(const char* s);
  // Keeps what was just read when this object can be told of the end of the
  // transaction (the cursor that read it is in one); false when not.
  bool kept(const varnel::dbAnyCursor& cursor);

  seekableCursor<rBuyer>& buyers;
  seekableCursor<rProduct>& products;
  idTable buyerIds, productIds;
  std::vector<buyerTexts> buyerEntries;
  std::vector<text> productEntries;
  // The copied texts, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks;
  char* blockAt = nullptr;
  size_t blockFree = 0;
};
