// Ordering of selections: record comparison by sort keys and the heap sort.
#include <cstring>
#include <vector>

#include "execution/select.h"
#include "index/stored_values.h"
#include "varnel/class.h"
#include "storage/engine.h"

namespace varnel {

namespace {

int compareKey(const dbFieldDescriptor* fd, const char* a, const char* b) {
  const char* p = a + fd->recordOffset;
  const char* q = b + fd->recordOffset;
  switch (fd->type) {
    case dbField::tpArray: return threeWay(loadStored<int32_t>(p), loadStored<int32_t>(q));
    case dbField::tpString:
      return compareStoredValue(fd->type, a + loadStored<int32_t>(p + 4), b + loadStored<int32_t>(q + 4), 0, nullptr);
    default: return compareStoredValue(fd->type, p, q, fd->recordSize, nullptr);
  }
}

// The first sort key is copied next to the id so that most comparisons
// never touch the records (each record read is a likely cache miss); the
// order is exactly that of compareRecords.
enum class KeyKind { none, integer, real, text };

struct Row {
  union {
    int64_t ikey;
    double fkey;
    uint64_t prefix;  // first 8 bytes of a text, big-endian, zero-padded
  };
  const char* record;
  oid_t id;
};

KeyKind keyKindOf(const dbFieldDescriptor* fd) {
  switch (fd->type) {
    case dbField::tpLogical: case dbField::tpInteger1: case dbField::tpInteger2: case dbField::tpInteger4:
    case dbField::tpInteger8: case dbField::tpArray: case dbField::tpReference:
      return KeyKind::integer;
    case dbField::tpFloat4: case dbField::tpReal8: return KeyKind::real;
    case dbField::tpString: return KeyKind::text;
    default: return KeyKind::none;
  }
}

void cacheKey(const dbFieldDescriptor* fd, KeyKind kind, Row& row) {
  const char* p = row.record + fd->recordOffset;
  switch (kind) {
    case KeyKind::integer:
      // An array sorts by its length, the first word of its {size, offset}.
      row.ikey = fd->type == dbField::tpArray ? loadStored<int32_t>(p) : loadStoredInteger(fd->type, p);
      break;
    case KeyKind::real:
      row.fkey = loadStoredReal(fd->type, p);
      break;
    case KeyKind::text: {
      const char* text = row.record + loadStored<int32_t>(p + 4);
      uint64_t v = 0;
      size_t i = 0;
      for (; i < 8 && text[i] != 0; i++) v = v << 8 | static_cast<unsigned char>(text[i]);
      row.prefix = i == 0 ? 0 : v << (8 * (8 - i));
      break;
    }
    case KeyKind::none: break;
  }
}

}  // namespace

int compareRecords(const char* a, const char* b, const sortKey* keys) {
  for (const sortKey* key = keys; key != nullptr; key = key->link) {
    int diff = compareKey(key->field, a, b);
    if (diff != 0) return key->ascending ? diff : -diff;
  }
  return 0;
}

void sortSelection(dbEngine& engine, dbSelection& selection, const sortKey* keys) {
  constexpr uint32_t keyPrefetchDistance = 8;
  std::vector<Row> rows;
  rows.reserve(selection.rowCount);
  const dbFieldDescriptor* first = keys->field;
  KeyKind kind = keyKindOf(first);
  for (dbSelection::segment* seg = selection.head; seg != nullptr; seg = seg->next) {
    for (uint32_t i = 0; i < seg->used; i++) {
      // The keys are scattered reads: ask for a few ahead to overlap them.
      if (i + keyPrefetchDistance < seg->used)
        __builtin_prefetch(engine.objectAddress(seg->ids[i + keyPrefetchDistance]) + first->recordOffset);
      Row row;
      row.ikey = 0;
      row.id = seg->ids[i];
      row.record = engine.recordAddress(row.id);
      cacheKey(first, kind, row);
      rows.push_back(row);
    }
  }
  auto compare = [&](const Row& a, const Row& b) {
    int diff = 0;
    switch (kind) {
      case KeyKind::integer: diff = threeWay(a.ikey, b.ikey); break;
      case KeyKind::real: diff = threeWay(a.fkey, b.fkey); break;
      case KeyKind::text:
        diff = threeWay(a.prefix, b.prefix);
        if (diff == 0) diff = compareKey(first, a.record, b.record);
        break;
      case KeyKind::none: return compareRecords(a.record, b.record, keys);
    }
    if (diff != 0) return keys->ascending ? diff : -diff;
    return keys->link != nullptr ? compareRecords(a.record, b.record, keys->link) : 0;
  };
  // Positions are 1-based: position p is rows[p - 1].
  auto at = [&](size_t p) -> Row& { return rows[p - 1]; };
  auto siftDown = [&](size_t p, size_t m) {
    Row x = at(p);
    while (2 * p <= m) {
      size_t c = 2 * p;
      if (c != m && compare(at(c), at(c + 1)) <= 0) c += 1;
      if (compare(x, at(c)) >= 0) break;
      at(p) = at(c);
      p = c;
    }
    at(p) = x;
  };
  size_t n = rows.size();
  for (size_t p = n / 2; p >= 1; p--) siftDown(p, n);
  for (size_t m = n; m > 1;) {
    std::swap(at(1), at(m));
    m -= 1;
    siftDown(1, m);
  }
  size_t k = 0;
  for (dbSelection::segment* seg = selection.head; seg != nullptr; seg = seg->next) {
    for (uint32_t i = 0; i < seg->used; i++) seg->ids[i] = rows[k++].id;
  }
}

}  // namespace varnel
