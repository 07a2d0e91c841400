// Ordering of selections: record comparison by sort keys and the heap sort.
#include <cstring>
#include <vector>

#include "execution/select.h"
#include "varnel/class.h"

namespace varnel {

namespace {

template <class T>
T readAs(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
int sign(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

int compareKey(const dbFieldDescriptor* fd, const char* a, const char* b) {
  const char* p = a + fd->recordOffset;
  const char* q = b + fd->recordOffset;
  switch (fd->type) {
    case dbField::tpLogical: return static_cast<int>(readAs<uint8_t>(p)) - static_cast<int>(readAs<uint8_t>(q));
    case dbField::tpInteger1: return static_cast<int>(readAs<int8_t>(p)) - static_cast<int>(readAs<int8_t>(q));
    case dbField::tpInteger2: return static_cast<int>(readAs<int16_t>(p)) - static_cast<int>(readAs<int16_t>(q));
    case dbField::tpInteger4: return sign(readAs<int32_t>(p), readAs<int32_t>(q));
    case dbField::tpArray: return sign(readAs<int32_t>(p), readAs<int32_t>(q));
    case dbField::tpInteger8: return sign(readAs<int64_t>(p), readAs<int64_t>(q));
    case dbField::tpFloat4: return sign(readAs<float>(p), readAs<float>(q));
    case dbField::tpReal8: return sign(readAs<double>(p), readAs<double>(q));
    case dbField::tpString: return std::strcmp(a + readAs<int32_t>(p + 4), b + readAs<int32_t>(q + 4));
    case dbField::tpReference: return sign(readAs<oid_t>(p), readAs<oid_t>(q));
    case dbField::tpBytes: return std::memcmp(p, q, fd->recordSize);
    default: assertionFailed("false", __FILE__, __LINE__);
  }
}

struct Row {
  oid_t id;
  const char* record;
};

}  // namespace

int compareRecords(const char* a, const char* b, const sortKey* keys) {
  for (const sortKey* key = keys; key != nullptr; key = key->link) {
    int diff = compareKey(key->field, a, b);
    if (diff != 0) return key->ascending ? diff : -diff;
  }
  return 0;
}

void sortSelection(dbDatabase& db, dbSelection& selection, const sortKey* keys) {
  std::vector<Row> rows;
  rows.reserve(selection.rowCount);
  for (dbSelection::segment* seg = selection.head; seg != nullptr; seg = seg->next) {
    for (uint32_t i = 0; i < seg->used; i++) rows.push_back({seg->ids[i], db.recordAddress(seg->ids[i])});
  }
  // Positions are 1-based: position p is rows[p - 1].
  auto at = [&](size_t p) -> Row& { return rows[p - 1]; };
  auto siftDown = [&](size_t p, size_t m) {
    Row x = at(p);
    while (2 * p <= m) {
      size_t c = 2 * p;
      if (c != m && compareRecords(at(c).record, at(c + 1).record, keys) <= 0) c += 1;
      if (compareRecords(x.record, at(c).record, keys) >= 0) break;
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
