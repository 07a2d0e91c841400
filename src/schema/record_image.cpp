// Conversion between application objects and record images. Positions in
// the varying part are aligned as absolute addresses; record images are
// allocated on 16-byte boundaries, so offsets from the start of a record
// align the same way.
#include "schema/record_image.h"

#include <cstdint>
#include <cstring>

#include "schema/stored_scalars.h"
#include "varnel/class.h"
#include "storage/table_definition.h"
#include "platform/assert.h"
#include "storage/file_layout.h"
#include "storage/engine.h"

namespace varnel {

namespace {

// Rounds up to a multiple of alignment, where 0 and 1 mean no alignment. For example, roundUp(21,
// 8) is 24.
uint32_t roundUp(uint32_t value, uint32_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// Pads the absolute address rather than the offset. For an image on a 16-byte boundary, both give
// the same gap for any alignment dividing 16.
char* alignAddress(char* p, uint32_t alignment) {
  if (alignment <= 1) return p;
  auto a = reinterpret_cast<uintptr_t>(p);
  return p + ((alignment - a % alignment) % alignment);
}

// Returns the 8-byte count/offset pair of a string or array at its field's fixed-part position.
dbVarying* varyingAt(char* base, const dbFieldDescriptor* fd) {
  return reinterpret_cast<dbVarying*>(base + fd->recordOffset);
}
const dbVarying* varyingAt(const char* base, const dbFieldDescriptor* fd) {
  return reinterpret_cast<const dbVarying*>(base + fd->recordOffset);
}

// Gives a typed view of the bytes at an offset; the const overload below serves read-only objects.
template <class T>
T* at(void* base, uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}
template <class T>
const T* at(const void* base, uint32_t offset) {
  return reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

// A scalar of `width` bytes; each record fetch copies every field, and a
// copy of a length known here is a move, where any other is a call.
void copyScalar(char* to, const char* from, uint32_t width) {
  // Uses fixed-length copies for the common widths; other widths fall through to a call.
  switch (width) {
    case 8: std::memcpy(to, from, 8); break;
    case 4: std::memcpy(to, from, 4); break;
    case 2: std::memcpy(to, from, 2); break;
    case 1: *to = *from; break;
    default: std::memcpy(to, from, width); break;
  }
}

// Fields form a circular list through siblingNext. The walk ends back at ring or at the first
// method descriptor, and a null ring is skipped. Returning from f skips only that one field.
template <class F>
void forEachField(dbFieldDescriptor* ring, F f) {
  if (ring == nullptr) return;
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) return;
    f(fd);
    fd = fd->siblingNext;
  } while (fd != ring);
}

// Adds to size what store writes for the same fields. Each string adds its length plus the NUL.
// Each array adds padding to its element alignment, then count times element record size, then its
// elements' nested parts. Example: size 21 with three 12-byte elements aligned to 8 gives 24 + 36
// = 60.
void sizeOf(dbFieldDescriptor* ring, const char* object, uint32_t& size) {
  forEachField(ring, [&](dbFieldDescriptor* fd) {
    switch (fd->hostType) {
      case dbField::tpString: {
        const char* str = *at<const char*>(object, fd->objectOffset);
        // A null string cannot be stored; the assertion fires before strlen would read it.
        if (str == nullptr) assertionFailed("str != NULL", __FILE__, __LINE__);
        size += static_cast<uint32_t>(std::strlen(str)) + 1;
        break;
      }
      case dbField::tpArray: {
        const auto* array = at<dbAnyArray>(object, fd->objectOffset);
        dbFieldDescriptor* element = fd->components;
        uint32_t n = array->length();
        size = roundUp(size, element->alignTo) + n * element->recordSize;
        if ((fd->attr & dbFieldDescriptor::HasArrayParts) && n != 0) {
          const char* elements = static_cast<const char*>(array->base());
          // Elements are walked with the object stride, objectSize, not the record stride.
          for (uint32_t i = 0; i < n; i++) sizeOf(element, elements + i * element->objectSize, size);
        }
        break;
      }
      case dbField::tpComposite:
        if (fd->attr & dbFieldDescriptor::HasArrayParts) sizeOf(fd->components, object + fd->objectOffset, size);
        break;
      default:
        break;
    }
  });
}

// `base` is the image the field offsets are relative to; `write` the
// absolute position of the next varying byte.
void store(dbFieldDescriptor* ring, char* base, const char* object, char*& write) {
  // write advances through the varying part while base stays at the start of the current level, so
  // each stored offset is write - base.
  forEachField(ring, [&](dbFieldDescriptor* fd) {
    switch (fd->hostType) {
      case dbField::tpString: {
        const char* str = *at<const char*>(object, fd->objectOffset);
        if (str == nullptr) assertionFailed("str != NULL", __FILE__, __LINE__);
        auto len = static_cast<uint32_t>(std::strlen(str)) + 1;
        std::memcpy(write, str, len);
        *varyingAt(base, fd) = {len, static_cast<int32_t>(write - base)};
        write += len;
        break;
      }
      case dbField::tpArray: {
        const auto* array = at<dbAnyArray>(object, fd->objectOffset);
        dbFieldDescriptor* element = fd->components;
        uint32_t n = array->length();
        char* block = alignAddress(write, element->alignTo);
        *varyingAt(base, fd) = {n, static_cast<int32_t>(block - base)};
        // write skips the whole element block before any element is stored. Nested strings and
        // arrays of elements therefore land after the block, not inside it: from offset 21 with
        // three 12-byte elements aligned to 8, the block takes 24-59 and nested data starts at 60.
        write = block + n * element->recordSize;
        const char* elements = static_cast<const char*>(array->base());
        if (elements == nullptr || n == 0) break;
        // With matching layouts, the object's elements are already in record form and go over in
        // one copy.
        if (fd->attr & dbFieldDescriptor::LayoutMatches) {
          std::memcpy(block, elements, static_cast<size_t>(n) * element->recordSize);
        } else {
          for (uint32_t i = 0; i < n; i++) {
            // Each element is its own level, with base at the element's block, so nested offsets
            // are relative to the element.
            store(element, block + i * element->recordSize, elements + i * element->objectSize, write);
          }
        }
        break;
      }
      case dbField::tpComposite:
        // Nested fields' record offsets are record-level, so base stays unchanged while the object
        // pointer moves down.
        store(fd->components, base, object + fd->objectOffset, write);
        break;
      case dbField::tpBytes:
        std::memcpy(base + fd->recordOffset, object + fd->objectOffset, fd->recordSize);
        break;
      default:
        std::memcpy(base + fd->recordOffset, object + fd->objectOffset, scalarWidth(fd->hostType));
        break;
    }
  });
}

// Declared ahead because fetch and fetchVarying call each other.
void fetch(dbFieldDescriptor* ring, char* object, const char* base);

// A field that is not a plain scalar: strings and arrays point into the
// image, composites recurse.
void fetchVarying(dbFieldDescriptor* fd, char* object, const char* base) {
  switch (fd->hostType) {
    case dbField::tpString: {
      const dbVarying* v = varyingAt(base, fd);
      *at<const char*>(object, fd->objectOffset) = base + v->offs;
      break;
    }
    case dbField::tpArray: {
      const dbVarying* v = varyingAt(base, fd);
      auto* array = at<dbAnyArray>(object, fd->objectOffset);
      dbFieldDescriptor* element = fd->components;
      char* block = const_cast<char*>(base) + v->offs;
      if (fd->attr & dbFieldDescriptor::LayoutMatches) {
        // The builder gets the image block itself and the count.
        fd->arrayBuilder(array, block, v->size);
      } else {
        // Otherwise the builder gets nullptr and the count. Each element is then fetched from its
        // record block into array->elements(), stepping by objectSize on one side and recordSize
        // on the other.
        fd->arrayBuilder(array, nullptr, v->size);
        char* elements = static_cast<char*>(array->elements());
        for (uint32_t i = 0; i < v->size; i++) {
          fetch(element, elements + i * element->objectSize, block + i * element->recordSize);
        }
      }
      break;
    }
    case dbField::tpComposite:
      fetch(fd->components, object + fd->objectOffset, base);
      break;
    case dbField::tpBytes:
      std::memcpy(object + fd->objectOffset, base + fd->recordOffset, fd->recordSize);
      break;
    default:
      copyScalar(object + fd->objectOffset, base + fd->recordOffset, scalarWidth(fd->hostType));
      break;
  }
}

// Every fetch copies every field, most of them scalars: those are copied
// in the loop itself, the rest go through a call (a recursive walk through
// a lambda was not inlined and cost a call and a switch per field).
void fetch(dbFieldDescriptor* ring, char* object, const char* base) {
  // Copies scalars inline; a zero width from scalarWidth sends every other field to fetchVarying.
  if (ring == nullptr) return;
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) return;
    const uint32_t width = scalarWidth(fd->hostType);
    if (width != 0) {
      copyScalar(object + fd->objectOffset, base + fd->recordOffset, width);
    } else {
      fetchVarying(fd, object, base);
    }
    fd = fd->siblingNext;
  } while (fd != ring);
}

// Floats compare by value, so 0.0 and -0.0 do not differ while a NaN always does. Strings compare
// the stored text with the object's string. Other fields compare raw bytes.
bool differs(const dbFieldDescriptor* fd, const char* image, const char* object) {
  const char* stored = image + fd->recordOffset;
  const char* value = object + fd->objectOffset;
  switch (fd->hostType) {
    case dbField::tpFloat4:
      return loadStored<float>(stored) != loadStored<float>(value);
    case dbField::tpReal8:
      return loadStored<double>(stored) != loadStored<double>(value);
    case dbField::tpString: {
      const dbVarying* v = varyingAt(image, fd);
      return std::strcmp(image + v->offs, *reinterpret_cast<const char* const*>(value)) != 0;
    }
    case dbField::tpBytes:
      return std::memcmp(stored, value, fd->recordSize) != 0;
    default:
      return std::memcmp(stored, value, scalarWidth(fd->hostType)) != 0;
  }
}

void markChanged(dbFieldDescriptor* ring, const char* image, const char* object) {
  forEachField(ring, [&](dbFieldDescriptor* fd) {
    // Unindexed fields are skipped entirely, including structures without an index flag of their
    // own, so their components are never examined.
    if (!(fd->indexFlags & (IndexHash | IndexTree))) return;
    if (fd->hostType == dbField::tpComposite) {
      markChanged(fd->components, image, object + fd->objectOffset);
    } else if (fd->hostType != dbField::tpArray && differs(fd, image, object)) {
      // The flag is set on the descriptor; this routine never clears it.
      fd->attr |= dbFieldDescriptor::Changed;
    }
  });
}

// Offsets returned are from `base`.
uint32_t varyingEnd(dbFieldDescriptor* ring, dbFieldDescriptor* skipped, const char* base, uint32_t& size) {
  // Tracks the largest data offset, relative to base. Nested element results are shifted by the
  // element's offset: an element at 40 whose nested data starts at 8 counts as 48.
  uint32_t largest = 0;
  forEachField(ring, [&](dbFieldDescriptor* fd) {
    if (fd == skipped) return;
    if (fd->type == dbField::tpString || fd->type == dbField::tpArray) {
      const dbVarying* v = varyingAt(base, fd);
      auto offs = static_cast<uint32_t>(v->offs);
      if (offs > largest) largest = offs;
      dbFieldDescriptor* element = fd->components;
      size = roundUp(size, element->alignTo) + v->size * element->recordSize;
      if (fd->type == dbField::tpArray && (fd->attr & dbFieldDescriptor::HasArrayParts)) {
        for (uint32_t i = 0; i < v->size; i++) {
          uint32_t elementOffs = offs + i * element->recordSize;
          uint32_t nested = varyingEnd(element, skipped, base + elementOffs, size);
          // A nested result of 0 adds nothing.
          if (nested != 0 && elementOffs + nested > largest) largest = elementOffs + nested;
        }
      }
    } else if (fd->type == dbField::tpComposite && (fd->attr & dbFieldDescriptor::HasArrayParts)) {
      uint32_t nested = varyingEnd(fd->components, skipped, base, size);
      if (nested > largest) largest = nested;
    }
  });
  return largest;
}

// Re-creates each string and array at write in the destination, with offsets relative to dst. Data
// belonging only to skipped is not carried over. Other fields are copied at their record offsets.
void copyWithout(dbFieldDescriptor* ring, dbFieldDescriptor* skipped, char* dst, const char* src, char*& write) {
  forEachField(ring, [&](dbFieldDescriptor* fd) {
    if (fd == skipped) return;
    if (fd->type == dbField::tpString || fd->type == dbField::tpArray) {
      const dbVarying* v = varyingAt(src, fd);
      dbFieldDescriptor* element = fd->components;
      char* block = alignAddress(write, element->alignTo);
      *varyingAt(dst, fd) = {v->size, static_cast<int32_t>(block - dst)};
      write = block + v->size * element->recordSize;
      const char* from = src + v->offs;
      if (fd->type == dbField::tpArray && (fd->attr & dbFieldDescriptor::HasArrayParts)) {
        for (uint32_t i = 0; i < v->size; i++) {
          // Each element block becomes the new level, so nested data of the elements is compacted
          // too.
          copyWithout(element, skipped, block + i * element->recordSize, from + i * element->recordSize, write);
        }
      } else {
        std::memcpy(block, from, static_cast<size_t>(v->size) * element->recordSize);
      }
    } else if (fd->type == dbField::tpComposite && (fd->attr & dbFieldDescriptor::HasArrayParts)) {
      copyWithout(fd->components, skipped, dst, src, write);
    } else {
      std::memcpy(dst + fd->recordOffset, src + fd->recordOffset, fd->recordSize);
    }
  });
}

// The unsigned difference wraps for addresses below oldBase, so one comparison checks both ends.
// The bound includes oldBase + imageSize itself.
bool inImage(const void* p, const char* oldBase, uint32_t imageSize) {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(oldBase) <= imageSize;
}

void relocate(dbFieldDescriptor* ring, char* object, const char* oldBase, uint32_t imageSize, ptrdiff_t shift) {
  forEachField(ring, [&](dbFieldDescriptor* fd) {
    switch (fd->hostType) {
      case dbField::tpString: {
        auto* str = at<const char*>(object, fd->objectOffset);
        // Null pointers and strings outside the old image are left as they are.
        if (*str != nullptr && inImage(*str, oldBase, imageSize)) *str += shift;
        break;
      }
      case dbField::tpArray: {
        auto* array = at<dbAnyArray>(object, fd->objectOffset);
        char* elements = static_cast<char*>(array->elements());
        // Only arrays that own no elements and point into the old image are repointed, keeping
        // their length.
        if (elements != nullptr && array->ownedCount() == 0 && inImage(elements, oldBase, imageSize)) {
          array->pointAt(elements + shift, array->length());
        }
        if (fd->attr & dbFieldDescriptor::HasArrayParts) {
          // Rereads the elements after repointing so nested fields are found at their new place.
          elements = static_cast<char*>(array->elements());
          for (uint32_t i = 0; i < array->length(); i++) {
            relocate(fd->components, elements + i * fd->components->objectSize, oldBase, imageSize, shift);
          }
        }
        break;
      }
      case dbField::tpComposite:
        if (fd->attr & dbFieldDescriptor::HasArrayParts) {
          relocate(fd->components, object + fd->objectOffset, oldBase, imageSize, shift);
        }
        break;
      default:
        break;
    }
  });
}

}  // namespace

// Returns start plus every varying byte that sizeOf adds.
uint32_t recordImageSize(dbFieldDescriptor* ring, const void* object, uint32_t start) {
  uint32_t size = start;
  sizeOf(ring, static_cast<const char*>(object), size);
  return size;
}

uint32_t storeRecord(dbFieldDescriptor* ring, char* image, const void* object, uint32_t start) {
  // Returns the end offset, which matches recordImageSize for the same object and start.
  char* write = image + start;
  store(ring, image, static_cast<const char*>(object), write);
  return static_cast<uint32_t>(write - image);
}

namespace {

bool varyingFits(dbFieldDescriptor* ring, const char* base, const char* begin, const char* end);

}  // namespace

// Goes by fd->type, the stored type, whereas store and fetch go by hostType.
bool varyingFieldFits(dbFieldDescriptor* fd, const char* base, const char* begin, const char* end) {
  if (fd->type == dbField::tpComposite) {
    // Only strings and arrays have anything to check.
    return !(fd->attr & dbFieldDescriptor::HasArrayParts) || varyingFits(fd->components, base, begin, end);
  }
  if (fd->type != dbField::tpString && fd->type != dbField::tpArray) return true;
  const dbVarying* v = varyingAt(base, fd);
  // Strings count bytes; arrays count elements of components->recordSize bytes each.
  const uint64_t unit = fd->type == dbField::tpString ? 1 : fd->components->recordSize;
  const uint64_t length = v->size * unit;
  // base - begin turns an offset relative to an element into a position in the record: an element
  // at 40 with offset 8 gives 48.
  const int64_t start = (base - begin) + static_cast<int64_t>(v->offs);
  // An empty array may carry any offset.
  if (length == 0 && fd->type == dbField::tpArray) return true;
  // Checks start against the record first, then length against what remains, so start and length
  // are never summed.
  if (start < 0 || static_cast<uint64_t>(start) > static_cast<uint64_t>(end - begin) ||
      length > static_cast<uint64_t>(end - begin) - static_cast<uint64_t>(start)) {
    return false;
  }
  const char* data = begin + start;
  if (fd->type == dbField::tpString) return v->size != 0 && data[v->size - 1] == '\0';
  dbFieldDescriptor* element = fd->components;
  // Elements with no strings, arrays or structures have nothing further to check.
  if (element->type != dbField::tpString && element->type != dbField::tpArray &&
      element->type != dbField::tpComposite) {
    return true;
  }
  for (uint32_t i = 0; i < v->size; i++) {
    // Each element is its own level, so its start becomes base for its fields.
    if (!varyingFits(element, data + uint64_t{i} * element->recordSize, begin, end)) return false;
  }
  return true;
}

void fetchVaryingField(dbFieldDescriptor* fd, void* object, const char* base) {
  fetchVarying(fd, static_cast<char*>(object), base);
}

namespace {

// Every string and array of the fields at `base` lies between `begin` and
// `end` (the record's bytes); strings end with their NUL.
bool varyingFits(dbFieldDescriptor* ring, const char* base, const char* begin, const char* end) {
  // After the first failure, forEachField still visits the remaining fields, but none is checked.
  bool fits = true;
  forEachField(ring, [&](dbFieldDescriptor* fd) {
    if (fits) fits = varyingFieldFits(fd, base, begin, end);
  });
  return fits;
}

}  // namespace

bool recordImageFits(dbFieldDescriptor* ring, const char* image, uint32_t fixedSize) {
  const uint32_t size = reinterpret_cast<const dbRecordHeader*>(image)->size;
  // The header's size bounds every check, and a record shorter than the fixed part fails before
  // any field is read.
  return size >= fixedSize && varyingFits(ring, image, image, image + size);
}

void fetchRecord(dbFieldDescriptor* ring, void* object, const char* image) {
  fetch(ring, static_cast<char*>(object), image);
}

void markChangedFields(dbFieldDescriptor* ring, const char* image, const void* object) {
  markChanged(ring, image, static_cast<const char*>(object));
}

uint32_t varyingEndWithout(dbFieldDescriptor* ring, dbFieldDescriptor* skipped, const char* image, uint32_t& size) {
  return varyingEnd(ring, skipped, image, size);
}

uint32_t copyImageWithout(dbFieldDescriptor* ring, dbFieldDescriptor* skipped, char* destination, const char* source,
                          uint32_t start) {
  char* write = destination + start;
  copyWithout(ring, skipped, destination, source, write);
  // The result is measured from destination.
  return static_cast<uint32_t>(write - destination);
}

void relocateApplicationPointers(dbFieldDescriptor* ring, void* object, const char* oldBase, uint32_t imageSize,
                                 ptrdiff_t shift) {
  relocate(ring, static_cast<char*>(object), oldBase, imageSize, shift);
}

dbVarying referenceArray(const dbEngine& engine, const char* image, const dbFieldDescriptor* fd) {
  const dbVarying v = loadStored<dbVarying>(image + fd->recordOffset);
  // Widened to 64 bits so that count times sizeof(oid_t) cannot overflow before the bounds check.
  engine.checkStoredBytes(image + v.offs, uint64_t{v.size} * sizeof(oid_t), false);
  // Elements are stored at their alignment; a misaligned block is damage.
  if (reinterpret_cast<uintptr_t>(image + v.offs) % alignof(oid_t) != 0) {
    engine.reportDamage("an array of references is misaligned");
  }
  return v;
}

}  // namespace varnel
