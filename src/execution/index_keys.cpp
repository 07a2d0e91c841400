/*
 * Hashes, locates and orders index keys by field type: keyIn and hashedLength find a record's key
 * bytes, hashOf hashes them with hashKeyBytes, and compare orders two key values. Text keys are
 * reached through the varying descriptor stored at the field's offset; other keys sit at that
 * offset directly.
 */
#include "execution/index_keys.h"

#include <cstring>

#include "varnel/class.h"
#include "varnel/table_definition.h"

namespace varnel {

namespace {

// Fields sit at their alignment in a record, but keys handed in by callers
// need not: read them bytewise.
template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
int threeWay(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// Multiplies by 31 and adds each byte as unsigned, wrapping modulo 2^32: bytes {1, 2} give 1*31 +
// 2 = 33. Zero bytes give 0.
uint32_t hashKeyBytes(const void* key, size_t size) {
  const auto* p = static_cast<const unsigned char*>(key);
  uint32_t h = 0;
  for (size_t i = 0; i < size; i++) h = h * 31 + p[i];
  return h;
}

const char* dbKeyField::keyIn(const char* record) const {
  if (type == dbField::tpString) {
    // The descriptor's offs counts from the record's start, not from the field.
    dbVarying v = load<dbVarying>(record + offset);
    return record + v.offs;
  }
  return record + offset;
}

size_t dbKeyField::hashedLength(const char* record) const {
  if (type == dbField::tpString) {
    dbVarying v = load<dbVarying>(record + offset);
    // Leaves out the last byte that size counts, so size 1 hashes nothing, like size 0.
    return v.size != 0 ? v.size - 1 : 0;
  }
  return size;
}

uint32_t dbKeyField::hashOf(const char* record) const { return hashKeyBytes(keyIn(record), hashedLength(record)); }

int dbKeyField::compare(const void* a, const void* b) const {
  switch (type) {
    case dbField::tpLogical:
      // Subtraction suits the 8- and 16-bit types, whose difference always fits an int; wider
      // types use threeWay so that it cannot overflow.
      return static_cast<int>(load<uint8_t>(a)) - static_cast<int>(load<uint8_t>(b));
    case dbField::tpInteger1:
      return static_cast<int>(load<int8_t>(a)) - static_cast<int>(load<int8_t>(b));
    case dbField::tpInteger2:
      return static_cast<int>(load<int16_t>(a)) - static_cast<int>(load<int16_t>(b));
    case dbField::tpInteger4:
      return threeWay(load<int32_t>(a), load<int32_t>(b));
    case dbField::tpInteger8:
      return threeWay(load<int64_t>(a), load<int64_t>(b));
    case dbField::tpFloat4:
      // A NaN on either side gives 0, equal to every value.
      return threeWay(load<float>(a), load<float>(b));
    case dbField::tpReal8:
      return threeWay(load<double>(a), load<double>(b));
    case dbField::tpReference:
      return threeWay(load<oid_t>(a), load<oid_t>(b));
    case dbField::tpString:
      // strcmp compares as unsigned char: bytes above 0x7F sort last.
      return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    case dbField::tpBytes:
      return rawCompare != nullptr ? rawCompare(a, b, size) : std::memcmp(a, b, size);
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

}  // namespace varnel
