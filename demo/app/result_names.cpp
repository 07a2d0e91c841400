/*
 * Caches the name and email of each buyer and the name of each product by object id, so that each
 * record is read through its cursor only once while the transaction lasts. A lookup goes through
 * an open-addressed idTable to an index into buyerEntries or productEntries. A miss moves the
 * cursor, copies the texts into append-only character blocks and appends an entry. reset drops the
 * tables, the entries and the blocks together, so no copied text outlives its block.
 */
#include "app/result_names.h"

#include <algorithm>
#include <cstring>

#include "app/live_record.h"

namespace {

constexpr size_t blockSize = 64 * 1024;

}  // namespace

// The table is kept at most half full: with 1024 cells and 512 used, 2 * 513 > 1024 doubles it to
// 2048 first, so the linear probe always reaches an empty cell. Id 0 marks an empty cell, and
// callers return early on oid 0.
uint32_t resultNames::idTable::find(varnel::oid_t id, uint32_t next, bool& added) {
  if (2 * (used + 1) > cells.size()) grow();
  const size_t mask = cells.size() - 1;
  for (size_t k = (id * 0x9E3779B1u) & mask;; k = (k + 1) & mask) {
    if (cells[k].id == id) {
      added = false;
      return cells[k].entry;
    }
    if (cells[k].id == 0) {
      cells[k] = {id, next};
      used += 1;
      added = true;
      return next;
    }
  }
}

void resultNames::idTable::grow() {
  // Sizes start at 1024 and double, so they stay powers of two as the mask needs; each old id is
  // placed again under the new mask.
  std::vector<slot> old(cells.empty() ? 1024 : 2 * cells.size(), slot{0, 0});
  old.swap(cells);
  const size_t mask = cells.size() - 1;
  for (const slot& s : old) {
    if (s.id == 0) continue;
    size_t k = (s.id * 0x9E3779B1u) & mask;
    while (cells[k].id != 0) k = (k + 1) & mask;
    cells[k] = s;
  }
}

void resultNames::idTable::clear() {
  cells.clear();
  used = 0;
}

resultNames::resultNames(seekableCursor<rBuyer>& buyerCursor, seekableCursor<rProduct>& productCursor)
    : buyers(buyerCursor), products(productCursor) {}

resultNames::~resultNames() { unlinkFromTransaction(); }

resultNames::text resultNames::copy(const char* s) {
  const size_t size = std::strlen(s);
  // A text that does not fit starts a new block at least its own size plus the terminator; the
  // unused tail of the previous block is left behind.
  if (size + 1 > blockFree) {
    blockFree = std::max(blockSize, size + 1);
    blocks.push_back(std::make_unique<char[]>(blockFree));
    blockAt = blocks.back().get();
  }
  char* at = blockAt;
  std::memcpy(at, s, size + 1);
  blockAt += size + 1;
  blockFree -= size + 1;
  return {at, static_cast<uint32_t>(size)};
}

bool resultNames::kept(const varnel::dbAnyCursor& cursor) {
  if (!inTransaction() && cursor.inTransaction()) cursor.getDatabase()->addTransactionMember(this);
  return inTransaction();
}

resultNames::buyerTexts resultNames::buyer(dbReference<rBuyer> ref) {
  if (ref.getOid() == 0) return {};
  bool added = false;
  const uint32_t at = buyerIds.find(ref.getOid(), static_cast<uint32_t>(buyerEntries.size()), added);
  if (!added) return buyerEntries[at];
  buyerTexts texts;
  if (standOnLive(buyers, ref)) texts = {copy(buyers->b_name), copy(buyers->b_email)};
  buyerEntries.push_back(texts);
  // A record read leaves its cursor in the transaction: what is dropped
  // here is the one entry of a record that is not live.
  if (!kept(buyers)) reset();
  return texts;
}

resultNames::text resultNames::product(dbReference<rProduct> ref) {
  if (ref.getOid() == 0) return {};
  bool added = false;
  const uint32_t at = productIds.find(ref.getOid(), static_cast<uint32_t>(productEntries.size()), added);
  if (!added) return productEntries[at];
  text name;
  if (standOnLive(products, ref)) name = copy(products->p_name);
  productEntries.push_back(name);
  if (!kept(products)) reset();
  return name;
}

void resultNames::reset() {
  buyerIds.clear();
  productIds.clear();
  buyerEntries.clear();
  productEntries.clear();
  blocks.clear();
  blockAt = nullptr;
  blockFree = 0;
}
