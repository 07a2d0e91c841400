// The storage layer of the committed state: where objects lie, what the
// bitmap says about that space and the chain of free ids.
#include <algorithm>

#include "check_image.h"
#include "storage/file_layout.h"

namespace varnel::cli::checking {
namespace {

struct Extent {
  uint64_t pos;
  uint64_t end;
  oid_t id;           // 0 for the header and the index tables
  const char* what;   // for extents without an id
};

std::string describe(const Extent& e) {
  std::string who = e.id != 0 ? "id " + num(e.id) : std::string(e.what);
  return who + " (" + num(e.end - e.pos) + " bytes at offset " + num(e.pos) + ")";
}

class StorageCheck {
 public:
  StorageCheck(const Image& image, Report& report, Totals& totals) : im(image), report(report), totals(totals) {}

  void run() {
    collectExtents();
    checkOverlaps();
    checkMarks();
    checkBitmapPages();
    checkFreeIds();
  }

 private:
  void collectExtents() {
    extents.push_back({0, dbPageSize, 0, "the file header"});
    const dbIndexRoot& r = im.root;
    extents.push_back({r.indexPos, r.indexPos + 4ULL * r.indexCapacity, 0, "the committed index table"});
    extents.push_back({r.sparePos, r.sparePos + 4ULL * r.spareCapacity, 0, "the spare index table"});
    for (oid_t id = 1; id < im.handles; id++) {
      uint64_t pos, size;
      if (!im.extent(id, pos, size)) continue;
      totals.objects++;
      extents.push_back({pos, pos + size, id, nullptr});
    }
  }

  // Sorted by position, each extent must start at or after the furthest end
  // seen so far.
  void checkOverlaps() {
    std::vector<Extent> sorted = extents;
    std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) {
      return a.pos != b.pos ? a.pos < b.pos : a.end < b.end;
    });
    const Extent* furthest = nullptr;
    for (const Extent& e : sorted) {
      if (furthest != nullptr && e.pos < furthest->end) {
        report.problem("overlap", describe(e) + " overlaps " + describe(*furthest));
      }
      if (furthest == nullptr || e.end > furthest->end) furthest = &e;
    }
  }

  // 0: unit free, 1: in use, -1: no bitmap page describes it.
  int mark(uint64_t pos) const {
    const uint8_t* page = im.bitmapPage(static_cast<uint32_t>(pos / dbBitmapPageCoverage));
    if (page == nullptr) return -1;
    uint64_t q = (pos % dbBitmapPageCoverage) / dbAllocationQuantum;
    return (page[q / 8] >> (q % 8)) & 1;
  }

  // Every unit of every extent must be marked in use, and every unit marked
  // in use must belong to an extent. Objects whose first or last unit is
  // unmarked are already named by the inspection that precedes this check.
  void checkMarks() {
    uint64_t units = (im.length + dbAllocationQuantum - 1) / dbAllocationQuantum;
    std::vector<bool> covered(units);
    for (const Extent& e : extents) {
      uint64_t unmarked = 0, undescribed = 0, firstUnmarked = 0;
      for (uint64_t pos = e.pos; pos < e.end; pos += dbAllocationQuantum) {
        if (pos / dbAllocationQuantum < units) covered[pos / dbAllocationQuantum] = true;
        int m = mark(pos);
        if (m == 1) continue;
        if (m < 0) {
          undescribed++;
        } else if (unmarked++ == 0) {
          firstUnmarked = pos;
        }
      }
      if (e.id != 0 && (mark(e.pos) != 1 || mark(e.end - dbAllocationQuantum) != 1)) continue;
      if (undescribed != 0) {
        report.problem("bitmap", describe(e) + ": " + num(undescribed * dbAllocationQuantum) +
                                     " bytes lie where no bitmap page describes the file");
      }
      if (unmarked != 0) {
        report.problem("bitmap", describe(e) + ": " + num(unmarked * dbAllocationQuantum) +
                                     " bytes are not marked in use in the bitmap (first at offset " +
                                     num(firstUnmarked) + ")");
      }
    }
    // Units marked in use that no object holds, as runs.
    uint64_t runStart = 0, runLength = 0, beyondEnd = 0;
    auto endRun = [&] {
      if (runLength == 0) return;
      report.problem("leak", num(runLength * dbAllocationQuantum) + " bytes at offset " +
                                 num(runStart * dbAllocationQuantum) +
                                 " are marked in use in the bitmap but hold no object");
      runLength = 0;
    };
    for (uint32_t p = 0; p < dbMaxBitmapPages; p++) {
      const uint8_t* page = im.bitmapPage(p);
      if (page == nullptr) {
        endRun();
        continue;
      }
      for (uint32_t j = 0; j < dbPageSize; j++) {
        if (page[j] == 0 && runLength == 0) continue;
        for (uint32_t k = 0; k < 8; k++) {
          uint64_t q = (uint64_t{p} * dbPageSize + j) * 8 + k;
          bool used = (page[j] >> k) & 1;
          if (used && q >= units) {
            beyondEnd++;
          } else if (used && !covered[q]) {
            if (runLength == 0) runStart = q;
            runLength++;
            continue;
          }
          endRun();
        }
      }
    }
    endRun();
    if (beyondEnd != 0) {
      report.problem("leak", "the bitmap marks " + num(beyondEnd * dbAllocationQuantum) +
                                 " bytes beyond the end of the file in use");
    }
  }

  // The bitmap pages are ids 2, 3, ... without a gap: the allocator stops at
  // the first missing one and grows the bitmap there.
  void checkBitmapPages() {
    uint32_t firstMissing = dbMaxBitmapPages;
    for (uint32_t p = 0; p < dbMaxBitmapPages; p++) {
      oid_t id = dbBitmapFirstId + p;
      bool exists = id < im.handles && (im.entry(id) & (dbFreeHandleMarker | dbInternalObjectMarker)) == tagPage;
      if (!exists) {
        if (firstMissing == dbMaxBitmapPages) firstMissing = p;
        if (id < im.handles && im.entry(id) != dbFreeHandleMarker && (im.entry(id) & dbFreeHandleMarker)) {
          report.problem("bitmap", "id " + num(id) + " (a bitmap page that does not exist) has the entry " +
                                       hex(im.entry(id)) + ", expected 0x80000000");
        }
      } else if (firstMissing != dbMaxBitmapPages) {
        report.problem("bitmap", "bitmap page id " + num(id) + " exists after the missing page id " +
                                     num(dbBitmapFirstId + firstMissing));
      }
    }
    if (firstMissing == 0) report.problem("bitmap", "there is no bitmap page (id 2 is missing)");
  }

  // Every free id from the first record id on is on the chain, which holds
  // only such ids. (A chain that leaves the free ids or runs in a cycle is
  // named by the inspection.)
  void checkFreeIds() {
    std::vector<uint8_t> onChain(im.handles);
    oid_t id = im.root.freeHandle;
    while (id != 0 && id < im.handles && (im.entry(id) & dbFreeHandleMarker) && !onChain[id]) {
      onChain[id] = 1;
      if (id < dbFirstRecordId) report.problem("free id", "the free id chain holds the reserved id " + num(id));
      id = im.entry(id) & ~dbFreeHandleMarker;
    }
    if (id != 0) return;
    for (oid_t i = dbFirstRecordId; i < im.handles; i++) {
      if ((im.entry(i) & dbFreeHandleMarker) && !onChain[i]) {
        report.problem("free id", "free id " + num(i) + " is not on the free id chain");
      }
    }
  }

  const Image& im;
  Report& report;
  Totals& totals;
  std::vector<Extent> extents;
};

}  // namespace

void checkStorage(const Image& image, Report& report, Totals& totals) { StorageCheck(image, report, totals).run(); }

}  // namespace varnel::cli::checking
