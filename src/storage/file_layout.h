// The bytes of a database file: header, index roots, index entries, bitmap
// and reserved object ids. All integers are little-endian.
#pragma once
#include <bit>
#include <cstdint>

#include "varnel/types.h"

namespace varnel {

// The file is mapped and its integers used in place: they are stored in
// the host's order, which must be the order the file names.
static_assert(std::endian::native == std::endian::little, "the database file is little-endian");

using offs_t = uint32_t;

constexpr uint32_t dbAllocationQuantum = 16;
constexpr uint32_t dbPageSize = 4096;
constexpr uint32_t handlesPerIndexPage = 1024;
constexpr uint32_t dbFreeHandleMarker = 0x80000000u;
constexpr uint32_t dbInternalObjectMarker = 7;
constexpr oid_t dbBitmapFirstId = 2;
constexpr uint32_t dbMaxBitmapPages = 8192;
constexpr oid_t dbFirstRecordId = dbBitmapFirstId + dbMaxBitmapPages;  // 8194
constexpr oid_t dbMetatableId = 1;
constexpr uint32_t dbBitmapPageCoverage = dbPageSize * 8 * dbAllocationQuantum;  // 524288 bytes
constexpr uint32_t dbDefaultInitialFileSize = 1048576;
// An index entry holds an object's position in its low 31 bits (bit 31
// marks a free id): no object, bitmap page or index table may reach past
// this offset, and the file does not grow beyond it.
constexpr uint64_t dbMaxObjectEnd = 0x80000000ULL;
// Written (and flushed) into the unused part of the header page before
// formatting begins and cleared once the file is formatted: a file that is
// not formatted is only formatted (again) when it carries it, is empty, or
// holds zero bytes only.
constexpr uint32_t dbFormatMarkerPos = 64;
constexpr char dbFormatMarker[32] = "varnel: formatting in progress";

enum dbInternalObjectTag : uint32_t {
  tagPage = 1,
  tagTreeRoot = 2,
  tagTreeNode = 3,
  tagHashTable = 4,
  tagHashItem = 5,
};

constexpr uint32_t internalObjectSize(uint32_t tag) {
  constexpr uint32_t sizes[] = {0, 4096, 4, 512, 12, 12, 0, 0};
  return sizes[tag & dbInternalObjectMarker];
}

// Whether [a, a + aSize) and [b, b + bSize) share a byte (sizes above 0).
constexpr bool areasOverlap(uint32_t a, uint32_t aSize, uint32_t b, uint32_t bSize) {
  return a - b < bSize || b - a < aSize;
}

constexpr bool isLiveRecordEntry(uint32_t entry) {
  return (entry & (dbFreeHandleMarker | dbInternalObjectMarker)) == 0;
}

struct dbIndexRoot {
  uint32_t indexPos;
  uint32_t sparePos;
  uint32_t indexCapacity;
  uint32_t spareCapacity;
  uint32_t handlesUsed;
  uint32_t freeHandle;
};
static_assert(sizeof(dbIndexRoot) == 24);

struct dbFileHeader {
  uint32_t size;
  uint32_t committedRoot;
  uint32_t isDirty;
  uint32_t isInitialized;
  dbIndexRoot roots[2];
};
static_assert(sizeof(dbFileHeader) == 64);

// Every record starts with this header.
struct dbRecordHeader {
  uint32_t size;
  oid_t next;
  oid_t prev;
};
static_assert(sizeof(dbRecordHeader) == 12);

// Layout of a new file for given constructor arguments.
struct dbNewFileLayout {
  uint32_t indexCapacity;    // C
  uint32_t fileSize;         // S
  uint32_t bitmapPos;        // B
  uint32_t bitmapPages;      // n
  static dbNewFileLayout compute(uint32_t initialFileSize, uint32_t initialIndexCapacity);
};

}  // namespace varnel
