/*
 * Builds, once per field ring, a list of scalar blocks and a list of string and array fields, then
 * uses both to check and fill application objects from record images. The constructor runs plan,
 * which walks the ring recursively and merges neighbouring scalars through addBlock. fits checks
 * an image against the varying list only. fetch copies the blocks first and then resolves each
 * varying field. fetch does no bounds checks of its own and reads wherever the stored offsets
 * point, so an image must pass fits before fetch reads it in place.
 */
#include "schema/fetch_plan.h"

#include <cstring>

#include "schema/record_image.h"
#include "schema/stored_scalars.h"
#include "storage/file_layout.h"
#include "storage/table_definition.h"
#include "varnel/class.h"

namespace varnel {

namespace {

// Blocks are a few bytes: two overlapping moves of a fixed width cost less
// than a call with a length known only at run time.
inline void copyBlock(char* to, const char* from, uint32_t size) {
  // Two 8-byte moves cover any size from 8 to 16. For 12 bytes, head takes bytes 0-7 and tail
  // takes bytes 4-11, so bytes 4-7 are written twice with the same values. Sizes under 4 or over
  // 16 fall back to memcpy.
  if (size >= 8 && size <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + size - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
  } else if (size >= 4 && size < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
  } else {
    std::memcpy(to, from, size);
  }
}

}  // namespace

// Plans the top level at object offset 0.
dbFetchPlan::dbFetchPlan(dbFieldDescriptor* ring) { plan(ring, 0); }

void dbFetchPlan::addBlock(uint32_t objectOffset, uint32_t recordOffset, uint32_t size) {
  if (!blocks.empty()) {
    Block& last = blocks.back();
    // Merges only when the new block continues the last one in both the object and the image. For
    // example, {0,12,4} followed by {4,16,8} becomes {0,12,12}. A gap on either side starts a new
    // block.
    if (last.objectOffset + last.size == objectOffset && last.recordOffset + last.size == recordOffset) {
      last.size += size;
      return;
    }
  }
  blocks.push_back({objectOffset, recordOffset, size});
}

void dbFetchPlan::plan(dbFieldDescriptor* ring, uint32_t objectBase) {
  if (ring == nullptr) return;
  dbFieldDescriptor* fd = ring;
  do {
    // A method descriptor ends the ring's fields, so the walk stops there, including inside nested
    // structures.
    if (fd->method != nullptr) return;
    const uint32_t width = scalarWidth(fd->hostType);
    if (width != 0) {
      addBlock(objectBase + fd->objectOffset, fd->recordOffset, width);
    } else if (fd->hostType == dbField::tpBytes) {
      addBlock(objectBase + fd->objectOffset, fd->recordOffset, fd->recordSize);
    } else if (fd->hostType == dbField::tpComposite) {
      // Nested fields keep record-level image offsets, so only the object base moves down.
      plan(fd->components, objectBase + fd->objectOffset);
    } else {
      // Starts as Other, which goes through the general routines. Only strings and arrays of
      // unstructured elements get a faster kind below.
      Varying v{fd, objectBase, Other, fd->recordOffset, objectBase + fd->objectOffset, 0, false};
      if (fd->hostType == dbField::tpString) {
        v.kind = String;
        v.unit = 1;
      } else if (fd->hostType == dbField::tpArray) {
        const int element = fd->components->type;
        if (element != dbField::tpString && element != dbField::tpArray && element != dbField::tpComposite) {
          v.kind = PlainArray;
        }
        v.unit = fd->components->recordSize;
        // fetch reads inPlace only for PlainArray fields.
        v.inPlace = (fd->attr & dbFieldDescriptor::LayoutMatches) != 0;
      }
      varying.push_back(v);
    }
    fd = fd->siblingNext;
  } while (fd != ring);
}

bool dbFetchPlan::fits(const char* image, uint32_t fixedSize) const {
  const uint32_t size = reinterpret_cast<const dbRecordHeader*>(image)->size;
  if (size < fixedSize) return false;
  for (const Varying& f : varying) {
    if (f.kind == Other) {
      if (!varyingFieldFits(f.field, image, image, image + size)) return false;
      continue;
    }
    // The general check's arithmetic, for a field of the record's own level.
    const dbVarying* v = reinterpret_cast<const dbVarying*>(image + f.recordOffset);
    const int64_t start = v->offs;
    // Widened to 64 bits so that count times element size cannot overflow.
    const uint64_t length = uint64_t{v->size} * f.unit;
    if (f.kind == PlainArray && length == 0) continue;
    // Comparing start with size first, then length with what remains, avoids adding start and
    // length. With size 100 and offset 90, a length of 10 passes and a length of 11 fails.
    if (start < 0 || static_cast<uint64_t>(start) > size || length > size - static_cast<uint64_t>(start)) return false;
    // A string needs at least its NUL, so an empty one is rejected, and its last byte must be that
    // NUL.
    if (f.kind == String && (v->size == 0 || image[start + v->size - 1] != '\0')) return false;
  }
  return true;
}

void dbFetchPlan::fetch(void* object, const char* image) const {
  char* to = static_cast<char*>(object);
  for (const Block& b : blocks) copyBlock(to + b.objectOffset, image + b.recordOffset, b.size);
  for (const Varying& f : varying) {
    const dbVarying* v = reinterpret_cast<const dbVarying*>(image + f.recordOffset);
    if (f.kind == String) {
      const char* text = image + v->offs;
      // The string is not copied; the object gets a pointer into the image. It is written with
      // memcpy because the slot is only bytes at an offset.
      std::memcpy(to + f.objectOffset, &text, sizeof text);
    } else if (f.kind == PlainArray && f.inPlace) {
      f.field->arrayBuilder(reinterpret_cast<dbAnyArray*>(to + f.objectOffset), const_cast<char*>(image) + v->offs,
                            v->size);
    } else {
      // The general routine takes the field's own level. objectBase is where its objectOffset
      // counts from, and the image itself serves as base because record offsets are record-level.
      fetchVaryingField(f.field, to + f.objectBase, image);
    }
  }
}

}  // namespace varnel
