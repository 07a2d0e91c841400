#include "schema/fetch_plan.h"

#include <cstring>

#include "schema/record_image.h"
#include "schema/stored_scalars.h"
#include "storage/file_layout.h"
#include "varnel/class.h"

namespace varnel {

namespace {

// Blocks are a few bytes: two overlapping moves of a fixed width cost less
// than a call with a length known only at run time.
inline void copyBlock(char* to, const char* from, uint32_t size) {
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

dbFetchPlan::dbFetchPlan(dbFieldDescriptor* ring) { plan(ring, 0); }

void dbFetchPlan::addBlock(uint32_t objectOffset, uint32_t recordOffset, uint32_t size) {
  if (!blocks.empty()) {
    Block& last = blocks.back();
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
    if (fd->method != nullptr) return;
    const uint32_t width = scalarWidth(fd->hostType);
    if (width != 0) {
      addBlock(objectBase + fd->objectOffset, fd->recordOffset, width);
    } else if (fd->hostType == dbField::tpBytes) {
      addBlock(objectBase + fd->objectOffset, fd->recordOffset, fd->recordSize);
    } else if (fd->hostType == dbField::tpComposite) {
      plan(fd->components, objectBase + fd->objectOffset);
    } else {
      varying.push_back({fd, objectBase});
    }
    fd = fd->siblingNext;
  } while (fd != ring);
}

bool dbFetchPlan::fits(const char* image, uint32_t fixedSize) const {
  const uint32_t size = reinterpret_cast<const dbRecordHeader*>(image)->size;
  if (size < fixedSize) return false;
  for (const Varying& v : varying) {
    if (!varyingFieldFits(v.field, image, image, image + size)) return false;
  }
  return true;
}

void dbFetchPlan::fetch(void* object, const char* image) const {
  char* to = static_cast<char*>(object);
  for (const Block& b : blocks) copyBlock(to + b.objectOffset, image + b.recordOffset, b.size);
  for (const Varying& v : varying) fetchVaryingField(v.field, to + v.objectBase, image);
}

}  // namespace varnel
