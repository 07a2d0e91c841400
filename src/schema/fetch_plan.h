// A whole record's copy into its application object, planned once per
// table: scalars that lie side by side both in the image and in the object
// are copied as one block, and only strings and arrays (the fields that
// point elsewhere in the image) are checked and copied one by one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "varnel/class.h"

namespace varnel {

class dbFieldDescriptor;

class dbFetchPlan {
 public:
  // `ring`: a table's firstColumn, already laid out.
  explicit dbFetchPlan(dbFieldDescriptor* ring);

  // What recordImageFits answers for the ring planned.
  bool fits(const char* image, uint32_t fixedSize) const;
  // What fetchRecord does for the ring planned.
  void fetch(void* object, const char* image) const;

  // Blocks copied for the scalars, and fields copied one by one.
  size_t blockCount() const { return blocks.size(); }
  size_t varyingCount() const { return varying.size(); }

 private:
  struct Block {
    uint32_t objectOffset, recordOffset, size;
  };
  // A string or array; structures holding one are flattened into their
  // fields, whose image offsets are the record's already. Strings and
  // arrays of plain elements are checked and copied here; the rest through
  // the general routines.
  enum Kind : uint32_t { String, PlainArray, Other };
  struct Varying {
    dbFieldDescriptor* field;
    uint32_t objectBase;  // of the level holding the field
    Kind kind;
    uint32_t recordOffset, objectOffset, unit;  // unit: bytes per element
    bool inPlace;                                // elements used where they lie
  };

  void plan(dbFieldDescriptor* ring, uint32_t objectBase);
  void addBlock(uint32_t objectOffset, uint32_t recordOffset, uint32_t size);

  std::vector<Block> blocks;
  std::vector<Varying> varying;
};

// The plan of a described class.
inline const dbFetchPlan& fetchPlanOf(const dbTableDescriptor& table) { return *table.fetchPlan; }

}  // namespace varnel
