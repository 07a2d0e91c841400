// Table-definition records written from descriptors, compared with them,
// and the conversion of rows from a stored layout to a described one.
#include <cmath>
#include <cstring>

#include "schema/schema_loader.h"
#include "schema/stored_scalars.h"
#include "platform/assert.h"
#include "storage/file_layout.h"

namespace varnel {

namespace {

// Stored size of a text including its terminator; nullptr counts as the empty string, one byte, so
// the sizing here and putText's writing agree.
uint32_t textSize(const char* text) { return text != nullptr ? static_cast<uint32_t>(std::strlen(text)) + 1 : 1; }

const char* refTableName(const dbFieldDescriptor* fd) { return fd->refTable != nullptr ? fd->refTable->name : ""; }

bool sameText(const char* stored, const char* described) {
  return std::strcmp(stored, described != nullptr ? described : "") == 0;
}

// Alignment 0 or 1 leaves the value unchanged; roundUp(13, 8) gives 16.
uint32_t roundUp(uint32_t value, uint32_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// Writes `text` (nullptr: empty) at `pos` of the record as the varying field
// `v` whose offsets count from `base`.
void putText(char* record, uint32_t& pos, dbVarying& v, uint32_t base, const char* text) {
  uint32_t size = textSize(text);
  // The offset counts from `base`, not from the record start: for a field entry at byte 24 whose
  // text lands at pos 40, offs is 16.
  v = {size, static_cast<int32_t>(pos - base)};
  if (size == 1) {
    record[pos] = '\0';
  } else {
    std::memcpy(record + pos, text, size);
  }
  pos += size;
}

// --- row conversion ---------------------------------------------------------

bool isInteger(int type) { return type >= dbField::tpInteger1 && type <= dbField::tpInteger8; }
bool isReal(int type) { return type == dbField::tpFloat4 || type == dbField::tpReal8; }

// Truncation toward zero; values no 64-bit integer can hold give 0.
int64_t truncateReal(double v) {
  // The negated test also sends NaN to 0; the bounds are ±2^63 and exclusive, so -2^63 itself
  // gives 0.
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(v);
}

void convertScalar(int to, char* dst, int from, const char* src) {
  bool fromInteger = from == dbField::tpLogical || isInteger(from);
  bool fromReal = isReal(from);
  switch (to) {
    case dbField::tpLogical:
      if (from == dbField::tpLogical) {
        *dst = *src;
      } else if (fromInteger) {
        *dst = loadStoredInteger(from, src) != 0;
      } else if (fromReal) {
        *dst = loadStoredReal(from, src) != 0.0;
      }
      return;
    case dbField::tpInteger1:
    case dbField::tpInteger2:
    case dbField::tpInteger4: {
      int64_t v = fromInteger ? loadStoredInteger(from, src) : fromReal ? truncateReal(loadStoredReal(from, src)) : 0;
      // Two's complement: the low bytes are the truncated value.
      auto low = static_cast<uint32_t>(static_cast<uint64_t>(v));
      // Only the first 1, 2 or 4 bytes are copied; on a little-endian host 300 (0x12C) stored as
      // tpInteger1 keeps 0x2C, which is 44.
      std::memcpy(dst, &low, scalarWidth(to));
      return;
    }
    case dbField::tpInteger8: {
      int64_t v = fromInteger ? loadStoredInteger(from, src) : fromReal ? truncateReal(loadStoredReal(from, src)) : 0;
      std::memcpy(dst, &v, 8);
      return;
    }
    case dbField::tpFloat4:
    case dbField::tpReal8: {
      // Integers are widened through double, so 64-bit values above 2^53 can lose their low bits.
      double v = fromInteger ? static_cast<double>(loadStoredInteger(from, src)) : fromReal ? loadStoredReal(from, src) : 0.0;
      if (to == dbField::tpFloat4) {
        auto f = static_cast<float>(v);
        std::memcpy(dst, &f, 4);
      } else {
        std::memcpy(dst, &v, 8);
      }
      return;
    }
    default:
      return;
  }
}

void convertRing(dbFieldDescriptor* ring, char* record, uint32_t dstBase, const char* srcBase, uint32_t& write);

// `record` is the destination record (nullptr: only sizes are computed),
// `dstBase` the offset in it that the field's offsets count from, `srcBase`
// the old image (or old element) the stored offsets count from, `write` the
// offset of the next varying byte in the record.
void convertField(dbFieldDescriptor* fd, char* record, uint32_t dstBase, const char* srcBase, uint32_t& write) {
  // A null record is the sizing pass: only `write` moves, so it grows by exactly what the writing
  // pass will use.
  char* dst = record != nullptr ? record + dstBase + fd->recordOffset : nullptr;
  const char* src = srcBase + fd->storedOffset;
  // A field with no stored counterpart gets an empty string, a zero reference or array, or a
  // zeroed scalar.
  bool absent = fd->storedType == dbField::tpAbsent;
  switch (fd->type) {
    case dbField::tpString: {
      uint32_t size = 1;
      const char* bytes = "";
      if (!absent) {
        const auto* v = reinterpret_cast<const dbVarying*>(src);
        size = v->size;
        // Stored varying offsets count from srcBase, the old row or old element.
        bytes = srcBase + v->offs;
      }
      if (record != nullptr) {
        std::memcpy(record + write, bytes, size);
        *reinterpret_cast<dbVarying*>(dst) = {size, static_cast<int32_t>(write - dstBase)};
      }
      // The string bytes are copied with their terminator; an absent string still takes one byte
      // for it.
      write += size;
      return;
    }
    case dbField::tpReference:
      if (dst != nullptr) {
        if (absent) {
          std::memset(dst, 0, 4);
        } else {
          std::memcpy(dst, src, 4);
        }
      }
      return;
    case dbField::tpArray: {
      if (absent) {
        if (dst != nullptr) *reinterpret_cast<dbVarying*>(dst) = {0, 0};
        return;
      }
      const auto* v = reinterpret_cast<const dbVarying*>(src);
      dbFieldDescriptor* element = fd->components;
      uint32_t n = v->size;
      // The element block is aligned and reserved in full before any element is converted. This
      // way each element's own varying data, such as its strings, lands after the block. For
      // example, 3 elements of 8 bytes with write at 37 and alignment 8 give a block at 40, and
      // write then moves to 64.
      write = roundUp(write, element->alignTo);
      uint32_t block = write;
      if (dst != nullptr) *reinterpret_cast<dbVarying*>(dst) = {n, static_cast<int32_t>(block - dstBase)};
      write += n * element->recordSize;
      const char* oldElements = srcBase + v->offs;
      for (uint32_t i = 0; i < n; i++) {
        // Each element is its own base: its slot in the new block, and its old copy at a stride of
        // the element's stored size.
        convertField(element, record, block + i * element->recordSize, oldElements + i * element->storedSize, write);
      }
      return;
    }
    case dbField::tpComposite:
      // Components use the same bases as the enclosing field.
      convertRing(fd->components, record, dstBase, srcBase, write);
      return;
    case dbField::tpBytes:
      if (dst != nullptr && fd->storedType == dbField::tpBytes) {
        // Only the smaller of the two widths is copied; any remaining tail keeps the zeros that
        // convertRecord wrote before converting.
        std::memcpy(dst, src, fd->storedSize < fd->recordSize ? fd->storedSize : fd->recordSize);
      }
      return;
    default:
      if (dst != nullptr) {
        if (absent) {
          std::memset(dst, 0, fd->recordSize);
        } else {
          convertScalar(fd->type, dst, fd->storedType, src);
        }
      }
      return;
  }
}

void convertRing(dbFieldDescriptor* ring, char* record, uint32_t dstBase, const char* srcBase, uint32_t& write) {
  if (ring == nullptr) return;
  dbFieldDescriptor* fd = ring;
  do {
    // The walk stops at the first descriptor with a method, so that descriptor and the siblings
    // after it in the ring are not converted.
    if (fd->method != nullptr) return;
    convertField(fd, record, dstBase, srcBase, write);
    fd = fd->siblingNext;
  } while (fd != ring);
}

}  // namespace

uint32_t tableDefinitionSize(const dbTableDescriptor* table) {
  // This must match writeTableDefinition's layout: the header, one dbStoredField per field, then
  // each text with its terminator. A missing referenced table counts as one byte here, the same as
  // the nullptr that putText writes.
  uint32_t size = sizeof(dbTableDefinition) + table->nFields * sizeof(dbStoredField) + textSize(table->name);
  for (const dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
    size += textSize(fd->pathName) + textSize(refTableName(fd)) + textSize(fd->inverseRefName);
  }
  return size;
}

void writeTableDefinition(char* record, const dbTableDescriptor* table) {
  auto* def = reinterpret_cast<dbTableDefinition*>(record);
  // Texts start after the field-entry array. The table name is written first, with offsets counted
  // from the record start.
  uint32_t pos = sizeof(dbTableDefinition) + table->nFields * sizeof(dbStoredField);
  putText(record, pos, def->name, 0, table->name);
  def->fields = {table->nFields, static_cast<int32_t>(sizeof(dbTableDefinition))};
  def->fixedSize = table->fixedSize;
  // Row counts and row links start at zero.
  def->nRows = 0;
  def->nColumns = table->nColumns;
  def->firstRow = 0;
  def->lastRow = 0;
  uint32_t i = 0;
  for (const dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable, i++) {
    dbStoredField* entry = def->field(i);
    // Each field's texts are stored relative to its own entry, so base is the entry's position in
    // the record.
    auto base = static_cast<uint32_t>(reinterpret_cast<char*>(entry) - record);
    putText(record, pos, entry->name, base, fd->pathName);
    putText(record, pos, entry->tableName, base, fd->refTable != nullptr ? fd->refTable->name : nullptr);
    putText(record, pos, entry->inverse, base, fd->inverseRefName);
    entry->type = static_cast<uint32_t>(fd->type);
    entry->offset = fd->recordOffset;
    entry->size = fd->recordSize;
    entry->hashTable = fd->hashTable;
    entry->tTree = fd->tTree;
  }
}

// Field sizes are not compared. Index roots are copied into each descriptor as it passes, so on a
// false return the fields checked before the mismatch have already taken theirs.
bool isIdenticalDefinition(const dbTableDefinition* def, dbTableDescriptor* table) {
  if (def->nColumns != table->nColumns || def->fields.size != table->nFields || def->fixedSize != table->fixedSize) {
    return false;
  }
  uint32_t i = 0;
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable, i++) {
    const dbStoredField* entry = def->field(i);
    // The stored name is compared directly with pathName. Referenced-table and inverse names go
    // through sameText, which treats a missing described name as empty.
    if (std::strcmp(entry->nameText(), fd->pathName) != 0 || !sameText(entry->tableNameText(), refTableName(fd)) ||
        !sameText(entry->inverseText(), fd->inverseRefName) || entry->offset != fd->recordOffset ||
        entry->type != static_cast<uint32_t>(fd->type)) {
      return false;
    }
    fd->hashTable = entry->hashTable;
    fd->tTree = entry->tTree;
  }
  return true;
}

namespace {

// The strings and arrays of a row in its stored layout lie in the row.
bool storedFits(dbFieldDescriptor* ring, const char* base, const char* begin, const char* end) {
  if (ring == nullptr) return true;
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) return true;
    if (fd->type == dbField::tpComposite) {
      if (!storedFits(fd->components, base, begin, end)) return false;
    } else if (fd->storedType == dbField::tpString || fd->storedType == dbField::tpArray) {
      dbVarying v;
      // The dbVarying header itself must lie before `end` before it is read.
      if (base + fd->storedOffset + sizeof v > end) return false;
      std::memcpy(&v, base + fd->storedOffset, sizeof v);
      const uint64_t unit = fd->storedType == dbField::tpString ? 1 : fd->components->storedSize;
      // `start` counts from the row start, while v.offs counts from `base`, which for array
      // elements is the element's own start.
      const int64_t start = (base - begin) + static_cast<int64_t>(v.offs);
      const uint64_t room = static_cast<uint64_t>(end - begin);
      // Empty strings and arrays are not range-checked. The length is compared with the room left
      // after `start`, not added to `start`: with room 100 and start 90, a 12-byte string fails
      // because 12 > 10.
      if (v.size != 0 && (start < 0 || static_cast<uint64_t>(start) > room ||
                          v.size * unit > room - static_cast<uint64_t>(start))) {
        return false;
      }
      // Each stored element is checked again from its own start, so varying data nested in
      // elements must also lie in the row.
      if (fd->storedType == dbField::tpArray && fd->type == dbField::tpArray) {
        for (uint32_t i = 0; i < v.size; i++) {
          if (!storedFits(fd->components, begin + start + i * unit, begin, end)) return false;
        }
      }
    } else if (fd->storedType != dbField::tpAbsent && base + fd->storedOffset + fd->storedSize > end) {
      return false;
    }
    fd = fd->siblingNext;
  } while (fd != ring);
  return true;
}

}  // namespace

bool rowFitsStoredLayout(dbTableDescriptor* table, const char* image) {
  // The row's size comes from its header; checking begins at the row start, which is also the base
  // for the top-level columns.
  const uint32_t size = reinterpret_cast<const dbRecordHeader*>(image)->size;
  return storedFits(table->firstColumn, image, image, image + size);
}

// Returns true when rows need converting. A false return with *refusal unchanged means the stored
// layout is kept as is; *refusal is set only when the conversion is refused.
bool matchForConversion(dbTableDefinition* def, dbTableDescriptor* table, const char** refusal) {
  uint32_t nFields = def->fields.size;
  uint32_t nMatches = 0;
  bool changed = nFields != table->nFields;
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
    // Cleared first, so a described field without a stored counterpart stays absent and converts
    // to an empty or zero value.
    fd->storedType = dbField::tpAbsent;
    dbStoredField* entry = nullptr;
    for (uint32_t i = 0; i < nFields; i++) {
      if (std::strcmp(def->field(i)->nameText(), fd->pathName) == 0) {
        entry = def->field(i);
        break;
      }
    }
    if (entry == nullptr) {
      changed = true;
      continue;
    }
    int stored = static_cast<int>(entry->type);
    // Accepted pairs are: a reference to a reference into the same table; any type up to tpReal8
    // to any other such type; a string to a string; and types from tpArray on only to the same
    // type.
    if (!((fd->type == dbField::tpReference && stored == dbField::tpReference &&
           std::strcmp(entry->tableNameText(), refTableName(fd)) == 0) ||
          (fd->type <= dbField::tpReal8 && stored <= dbField::tpReal8) ||
          (fd->type == dbField::tpString && stored == dbField::tpString) ||
          (fd->type >= dbField::tpArray && fd->type == stored))) {
      *refusal = "field can be converted to new format";
      return false;
    }
    fd->storedType = stored;
    fd->storedOffset = entry->offset;
    fd->storedSize = entry->size;
    if (stored != fd->type || entry->offset != fd->recordOffset) changed = true;
    // Index roots carry over only when the type is unchanged. Once a root moves to the descriptor
    // the entry's copy is cleared, so only one of them holds it.
    fd->hashTable = 0;
    fd->tTree = 0;
    if (stored == fd->type) {
      if (fd->indexFlags & IndexHash) {
        fd->hashTable = entry->hashTable;
        entry->hashTable = 0;
      }
      if (fd->indexFlags & IndexTree) {
        fd->tTree = entry->tTree;
        entry->tTree = 0;
      }
    }
    nMatches += 1;
  }
  // Each match is one described field found by name. A stored field the description lacks
  // therefore leaves nMatches below nFields.
  if (nFields != nMatches) {
    *refusal = "field can be removed only from empty table";
    return false;
  }
  return changed;
}

uint32_t convertedRecordSize(dbTableDescriptor* table, const char* oldImage) {
  // Varying data follows the fixed part, so the size starts at fixedSize and grows by every string
  // and array block.
  uint32_t write = table->fixedSize;
  convertRing(table->firstColumn, nullptr, 0, oldImage, write);
  return write;
}

void convertRecord(dbTableDescriptor* table, char* destination, const char* oldImage) {
  // The header's size must already be set to the converted size. Everything after the header is
  // zeroed first, so absent fields and short byte copies read as zero.
  uint32_t size = reinterpret_cast<const dbRecordHeader*>(destination)->size;
  std::memset(destination + sizeof(dbRecordHeader), 0, size - sizeof(dbRecordHeader));
  uint32_t write = table->fixedSize;
  convertRing(table->firstColumn, destination, 0, oldImage, write);
}

}  // namespace varnel
