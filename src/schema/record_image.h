// Moving data between application objects and stored record images.
//
// A record image is a 12-byte header (size, next row, previous row), the
// fixed part with every field at its recordOffset, and the varying part with
// string bytes and array element blocks. Strings and arrays take 8 bytes in
// the fixed part: count, then the offset of their data from the start of
// the image holding the field (for fields inside an array element: from
// the start of that element).
//
// Every routine walks one field ring (a table's firstColumn for a whole
// record) and stops at the first method descriptor. None writes the header.
#pragma once
#include <cstddef>
#include <cstdint>

namespace varnel {

class dbFieldDescriptor;
class dbEngine;
struct dbVarying;

// Size of the object's image when its varying part begins at `start`
// (a table's fixedSize for a whole record).
uint32_t recordImageSize(dbFieldDescriptor* ring, const void* object, uint32_t start);

// Writes the object into `image` (varying part from `start`); returns the
// offset after the last varying byte. The image must be recordImageSize
// bytes long and aligned to at least 8 bytes.
uint32_t storeRecord(dbFieldDescriptor* ring, char* image, const void* object, uint32_t start);

// Fills the object from the image. Strings and arrays whose layout matches
// point into the image and stay valid while the record is unchanged.
void fetchRecord(dbFieldDescriptor* ring, void* object, const char* image);

// True when the image is at least `fixedSize` bytes long and every string
// and array of it lies inside it (strings ending with their NUL): what
// reading it in place trusts.
bool recordImageFits(dbFieldDescriptor* ring, const char* image, uint32_t fixedSize);

// The same for one field of the level at `base` (a structure: each of its
// components); true for any field without strings or arrays.
bool varyingFieldFits(dbFieldDescriptor* fd, const char* base, const char* begin, const char* end);

// Fills one string, array or structure field of the level's object from
// the level's image.
void fetchVaryingField(dbFieldDescriptor* fd, void* object, const char* base);

// Sets Changed on every indexed field whose value in the object differs
// from the image.
void markChangedFields(dbFieldDescriptor* ring, const char* image, const void* object);

// Adds to `size` the varying bytes of every field but `skipped`; returns
// the largest data offset among them (from the start of the image).
uint32_t varyingEndWithout(dbFieldDescriptor* ring, dbFieldDescriptor* skipped, const char* image,
                           uint32_t& size);

// Copies every field but `skipped` from `source` to `destination`,
// compacting the varying data from `start`; returns the end of the varying
// data written.
uint32_t copyImageWithout(dbFieldDescriptor* ring, dbFieldDescriptor* skipped, char* destination,
                          const char* source, uint32_t start);

// Moves the string and array pointers of an object that point into the
// image [oldBase, oldBase + imageSize] by `shift` (the image was remapped).
void relocateApplicationPointers(dbFieldDescriptor* ring, void* object, const char* oldBase,
                                 uint32_t imageSize, ptrdiff_t shift);

// The {size, offset} of the array of references `fd` holds in a record
// image, its elements checked to lie in the file at their alignment;
// otherwise damage is reported (and thrown).
dbVarying referenceArray(const dbEngine& engine, const char* image, const dbFieldDescriptor* fd);

}  // namespace varnel
