// File space allocation from the bitmap: one bit per 16-byte quantum.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fault_points.h"
#include "storage/bitmap_tables.h"
#include "storage/lock_monitor.h"
#include "storage/storage_failure.h"
#include "storage/sync_objects.h"
#include "storage/engine.h"

namespace varnel {

namespace {

constexpr uint32_t bytesPerBitmapPage = dbPageSize;
// Each bitmap bit is one quantum, so one page describes dbPageSize * 8 quanta.
constexpr uint32_t quantaPerBitmapPage = dbPageSize * 8;
// Divides the growth size in growForAllocation to give how many bitmap pages to add.
constexpr uint32_t usableBytesPerBitmapPage = dbBitmapPageCoverage - dbPageSize;  // 520192

constexpr uint32_t roundUp(uint32_t x, uint32_t m) { return (x + m - 1) / m * m; }

// WholeBytes is a page-mode run of zero bytes ending before `byte`. LowBits is a run from earlier
// bytes that ends in the low bits of `byte`. InByte is a run that fits inside one byte.
enum class CandidateKind { WholeBytes, LowBits, InByte };

struct Candidate {
  offs_t pos;
  oid_t page;
  uint32_t byte;   // byte of the candidate; for WholeBytes the byte after the run
  uint32_t run;    // free quanta before `byte` that the area takes
  uint32_t bit;    // InByte: first bit
  CandidateKind kind;
};

// The first byte at or after `o` with a free quantum. A scan that grows an
// object from the hole its old copy left crosses everything allocated since,
// byte by byte; full words are passed eight bytes at a time.
uint32_t nextNotFull(const uint8_t* bm, uint32_t o) {
  while (o < bytesPerBitmapPage && o % 8 != 0 && bm[o] == 0xFF) o++;
  // Once o is 8-aligned, whole words are tested. A word with any clear bit stops the loop, and the
  // byte loop below finds the byte inside it.
  for (uint64_t w; o + 8 <= bytesPerBitmapPage; o += 8) {
    std::memcpy(&w, bm + o, 8);
    if (w != ~uint64_t{0}) break;
  }
  while (o < bytesPerBitmapPage && bm[o] == 0xFF) o++;
  return o;
}

offs_t positionOf(oid_t page, uint32_t byte) {
  // Each bitmap byte covers 8 quanta of 16 bytes, which is 128 file bytes. Byte 2 of the second
  // bitmap page is at (dbPageSize + 2) * 128.
  return static_cast<offs_t>((static_cast<uint64_t>(page - dbBitmapFirstId) * bytesPerBitmapPage + byte) * 128);
}

// Nothing has been changed for the failing request that the rollback would
// not undo: the caller of the change rolls back when this reaches it.
[[noreturn]] void failChange(dbEngine& db, int kind, const char* message, int argument) {
  db.markModified();
  db.reportError(kind, message, argument);
  throw dbStorageFailure{};
}

// The bitmap page ids below this one describe space objects may use.
oid_t objectPageEnd() {
  // One bitmap page per dbBitmapPageCoverage bytes of the limit, capped at dbFirstRecordId. A
  // limit of four coverages ends the pages at dbBitmapFirstId + 4.
  return static_cast<oid_t>(std::min<uint64_t>(dbFirstRecordId, dbBitmapFirstId + dbObjectEndLimit() / dbBitmapPageCoverage));
}

}  // namespace

// The file would have to pass its size limit to end at `wantedEnd`.
[[noreturn]] static void fileCannotGrow(dbEngine& db, uint64_t size, uint64_t wantedEnd) {
  // The limit is shown in MiB by shifting out 20 bits; the reported argument is clamped to the int
  // range.
  const std::string what = "the file could not grow to " + std::to_string(wantedEnd) +
                           " bytes: its size limit is " + std::to_string(dbObjectEndLimit() >> 20) + " MiB";
  failChange(db, ErrNoSpace, what.c_str(), static_cast<int>(std::min<uint64_t>(size, 0x7FFFFFFF)));
}

uint64_t dbObjectEndLimit() {
  const uint64_t limit = VARNEL_SIZE_LIMIT(dbMaxObjectEnd);
  // The configured limit is rounded down to whole bitmap-page coverages, with at least two: 2.5
  // coverages give 2, and 1 gives 2.
  return std::max<uint64_t>(limit / dbBitmapPageCoverage, 2) * dbBitmapPageCoverage;
}

void dbDatabaseFull(dbEngine& db, uint64_t size, const std::string& limit) {
  const std::string what = "the database is full (" + limit + ")";
  failChange(db, ErrNoSpace, what.c_str(), static_cast<int>(std::min<uint64_t>(size, 0x7FFFFFFF)));
}

bool dbEngine::overlapsPending(offs_t pos, uint32_t size) const {
  // A candidate overlapping any area on the pendingAreas list is rejected by the scan and skipped.
  for (const PendingArea* a = pendingAreas; a != nullptr; a = a->next) {
    if (areasOverlap(pos, size, a->pos, a->size)) return true;
  }
  return false;
}

uint8_t* dbEngine::bitmapPageForWrite(oid_t pageId) { return reinterpret_cast<uint8_t*>(writableObject(pageId)); }

void dbEngine::moveObject(oid_t oid, offs_t newPos, uint32_t size) {
  uint32_t entry = currIndex[oid];
  // The object's bytes are copied from its current place, and the internal-object marker bit of
  // its index entry is kept.
  std::memcpy(imageBase + newPos, imageBase + (entry & ~dbInternalObjectMarker), size);
  currIndex[oid] = newPos | (entry & dbInternalObjectMarker);
}

// Marks `quanta` quanta in use that end just before byte `byte` of bitmap
// page `page`, going backwards across page boundaries.
void dbEngine::setRunBackward(oid_t page, uint32_t byte, uint32_t quanta) {
  // A byte of 0 means the run starts in the page before, so the current page is not made writable.
  // Whole pages are filled in one step and their hint set to 0. Example: 20 quanta ending before
  // byte 3 set bytes 2 and 1, then the top 4 bits of byte 0, i.e. 0xF0.
  uint8_t* bm = byte != 0 ? bitmapPageForWrite(page) : nullptr;
  while (quanta >= 8) {
    if (byte == 0) {
      page -= 1;
      bm = bitmapPageForWrite(page);
      if (quanta >= quantaPerBitmapPage) {
        std::memset(bm, 0xFF, bytesPerBitmapPage);
        pageFreeHint[page] = 0;
        quanta -= quantaPerBitmapPage;
        continue;
      }
      byte = bytesPerBitmapPage;
    }
    bm[--byte] = 0xFF;
    quanta -= 8;
  }
  if (quanta > 0) {
    if (byte == 0) {
      page -= 1;
      bm = bitmapPageForWrite(page);
      byte = bytesPerBitmapPage;
    }
    // The quanta nearest the run's end are the byte's high bits, since bit k is the k-th quantum
    // of the byte.
    bm[--byte] |= static_cast<uint8_t>(0xFF << (8 - quanta));
  }
}

offs_t dbEngine::allocateSpace(uint32_t size, oid_t oid) {
  using bitmap::tables;
  // A size of 0 still takes one quantum. Page-mode requests, those that are whole multiples of
  // dbPageSize, are scanned in zero bytes only, with runs starting on 32-byte bitmap boundaries,
  // which is 4096 file bytes.
  size = roundUp(size == 0 ? 1 : size, dbAllocationQuantum);
  const uint32_t need = size / dbAllocationQuantum;
  const bool pageMode = size % dbPageSize == 0;
  const oid_t pageEnd = objectPageEnd();
  // Each mode resumes from its own cursor, clamped below the last usable bitmap page.
  const oid_t startPage = std::min(pageMode ? pageScanPage : smallScanPage, pageEnd - 1);

  Candidate c{};
  // Scans one bitmap page from `offset`; `run` carries free quanta across pages.
  auto scanPage = [&](oid_t i, uint32_t& offset, uint32_t& run) -> bool {
    // `wanted` is what this page still has to give, capped at one page. A page whose hint is at or
    // below it is skipped, and any run carried into it ends.
    uint32_t wanted = std::min(need - run, quantaPerBitmapPage);
    if (pageFreeHint[i] <= static_cast<int32_t>(wanted)) {
      run = 0;
      offset = 0;
      return false;
    }
    const uint8_t* bm = reinterpret_cast<const uint8_t*>(objectAddress(i));
    uint32_t scanStart = offset;
    uint32_t o = offset;
    if (pageMode) {
      while (o < bytesPerBitmapPage) {
        uint8_t b = bm[o++];
        if (b != 0) {
          run = 0;
          o = roundUp(o, 32);
          continue;
        }
        run += 8;
        if (run == need) {
          // o is already past the last byte of the run. A 256-quantum run completing at o = 64
          // starts 4096 bytes before positionOf(i, 64), which is positionOf(i, 32).
          offs_t pos = positionOf(i, o) - run * dbAllocationQuantum;
          if (overlapsPending(pos, size)) {
            // The scan jumps past the pending area, realigns to 32 bytes and restarts its run.
            o = roundUp(o + need / 8, 32);
            scanStart = o;
            run = 0;
            continue;
          }
          c = {pos, i, o, run, 0, CandidateKind::WholeBytes};
          offset = o;
          return true;
        }
      }
    } else {
      while (o < bytesPerBitmapPage) {
        uint8_t b = bm[o];
        if (b == 0xFF) {
          // A full byte holds no area and ends the run (which is shorter
          // than `need`, or it would have been taken).
          run = 0;
          o = nextNotFull(bm, o + 1);
          continue;
        }
        bool found = false;
        // As used here, the free quanta at the byte's low end continue the run carried from
        // earlier bytes. Failing that, a free run inside the byte is taken at its first bit, but
        // that run cannot join the carried one.
        if (tables.lowFreeBits[b] + run >= need) {
          c = {positionOf(i, o) - run * dbAllocationQuantum, i, o, run, 0, CandidateKind::LowBits};
          found = true;
        } else if (tables.longestFreeRun[b] >= need) {
          c = {positionOf(i, o) + tables.longestFreeRunAt[b] * dbAllocationQuantum, i, o, 0,
               tables.longestFreeRunAt[b], CandidateKind::InByte};
          found = true;
        }
        if (found) {
          if (overlapsPending(c.pos, size)) {
            // Skips ahead by the area's length in bitmap bytes.
            o += (need + 7) / 8;
            scanStart = o;
            run = 0;
            continue;
          }
          offset = o;
          return true;
        }
        o += 1;
        // A zero byte extends the run by 8. Any other byte restarts it with the free quanta at its
        // high end, which adjoin the next byte.
        run = b == 0 ? run + 8 : tables.highFreeBits[b];
      }
    }
    // The hint is lowered only after the page was scanned from its start with no run carried out
    // of it. Later requests for at least `wanted` quanta then skip the page, until releaseSpace
    // raises the hint again.
    if (scanStart == 0 && run == 0 && pageFreeHint[i] > static_cast<int32_t>(wanted)) {
      pageFreeHint[i] = static_cast<int32_t>(wanted);
    }
    offset = 0;
    return false;
  };

  uint32_t offset = pageMode ? roundUp(pageScanOffset, 32) : smallScanOffset;
  uint32_t run = 0;
  bool found = false;
  oid_t i = startPage;
  // Pages are scanned up to the first bitmap handle not yet in use, which is where the bitmap
  // ends.
  for (; i < pageEnd && currIndex[i] != dbFreeHandleMarker; i++) {
    if ((found = scanPage(i, offset, run))) break;
  }
  if (!found) {
    const oid_t firstMissing = i;
    const uint32_t endRun = run;
    // The wrap-around pass scans again from the first bitmap page up to the start page with a
    // fresh run. Growth uses the first pass's end state, so a run free at the file's end can be
    // joined to new space.
    if (startPage != dbBitmapFirstId) {
      uint32_t off2 = 0, run2 = 0;
      for (oid_t j = dbBitmapFirstId; j <= startPage && j < pageEnd && currIndex[j] != dbFreeHandleMarker;
           j++) {
        if ((found = scanPage(j, off2, run2))) break;
      }
    }
    if (!found) return growForAllocation(size, need, firstMissing, endRun, pageMode, oid);
  }

  const PendingArea area(*this, c.pos, size);
  if (pageMode) {
    pageScanPage = c.page;
    pageScanOffset = c.byte;
  } else {
    smallScanPage = c.page;
    smallScanOffset = c.byte;
  }
  // The file is grown to cover the area before the object is moved into it.
  growFile(static_cast<uint64_t>(c.pos) + size);
  allocatedEnd = std::max<uint64_t>(allocatedEnd, static_cast<uint64_t>(c.pos) + size);
  if (oid != 0) moveObject(oid, c.pos, size);
  switch (c.kind) {
    case CandidateKind::InByte:
      // The run lies inside one byte: need 3 at bit 2 sets the bits 0b00011100.
      bitmapPageForWrite(c.page)[c.byte] |= static_cast<uint8_t>(((1u << need) - 1) << c.bit);
      break;
    case CandidateKind::LowBits: {
      // `tail` quanta lie in this byte's low bits, and the c.run quanta before them are marked
      // backward from this byte.
      uint32_t tail = need - c.run;
      bitmapPageForWrite(c.page)[c.byte] |= static_cast<uint8_t>((1u << tail) - 1);
      setRunBackward(c.page, c.byte, c.run);
      break;
    }
    case CandidateKind::WholeBytes:
      setRunBackward(c.page, c.byte, c.run);
      break;
  }
  return c.pos;
}

offs_t dbEngine::growForAllocation(uint32_t size, uint32_t need, oid_t i, uint32_t run, bool pageMode, oid_t oid) {
  const oid_t pageEnd = objectPageEnd();
  auto full = [&] {
    if (pageEnd < dbFirstRecordId) {
      // `i` is the first bitmap page not yet in use and `run` the free quanta carried from the end
      // of the page before it. The wanted end is therefore areaStart - run * 16 + size.
      const uint64_t areaStart = static_cast<uint64_t>(i - dbBitmapFirstId) * dbBitmapPageCoverage;
      fileCannotGrow(*this, size, areaStart - static_cast<uint64_t>(run) * dbAllocationQuantum + size);
    }
    dbDatabaseFull(*this, size, "its space bitmap reached its limit of " + std::to_string(dbMaxBitmapPages) + " pages");
  };
  if (i >= pageEnd) full();
  if (currIndex[i] != dbFreeHandleMarker)
    assertionFailed("currIndex[i] == dbFreeHandleMarker", __FILE__, __LINE__);
  // At least growthQuantum bytes' worth of pages is added, falling back to just `size` near the
  // page limit. With 520192 usable bytes per page, 1,000,000 bytes needs 2 pages.
  uint32_t newPages = (std::max(size, growthQuantum) + usableBytesPerBitmapPage - 1) / usableBytesPerBitmapPage;
  if (i + newPages > pageEnd) {
    newPages = (size + usableBytesPerBitmapPage - 1) / usableBytesPerBitmapPage;
    if (i + newPages > pageEnd) full();
  }
  // The area's remaining quanta are placed first, and the new bitmap pages follow them after
  // rounding up to whole pages, inside the space those pages describe.
  const uint32_t rest = need - run;
  const uint32_t restPages = roundUp(rest, dbPageSize / dbAllocationQuantum);
  const uint64_t areaStart = static_cast<uint64_t>(i - dbBitmapFirstId) * dbBitmapPageCoverage;
  const uint64_t pagesPos = areaStart + static_cast<uint64_t>(restPages) * dbAllocationQuantum;
  growFile(pagesPos + static_cast<uint64_t>(newPages) * dbPageSize);
  allocatedEnd = std::max<uint64_t>(allocatedEnd, pagesPos + static_cast<uint64_t>(newPages) * dbPageSize);

  // The new pages are new objects: written in place, no copy needed.
  uint8_t* nb = reinterpret_cast<uint8_t*>(imageBase + pagesPos);
  std::memset(nb, 0, static_cast<size_t>(newPages) * dbPageSize);
  // The remaining quanta of the area are marked used.
  std::memset(nb, 0xFF, rest / 8);
  if (rest % 8 != 0) nb[rest / 8] |= static_cast<uint8_t>((1u << (rest % 8)) - 1);
  // The quanta of the new bitmap pages themselves are marked used: newPages * dbPageSize / 16
  // quanta, which is dbPageSize / 128 bitmap bytes per page.
  std::memset(nb + restPages / 8, 0xFF, static_cast<size_t>(newPages) * (dbPageSize / 128));
  for (uint32_t j = 0; j < newPages; j++) {
    markChanged(i + j);
    currIndex[i + j] = static_cast<uint32_t>(pagesPos + dbPageSize * j) | tagPage;
  }
  // The pages before the one where the area ends are full, so their hints are set to 0 and the
  // cursor starts on the page where it ends.
  oid_t cursorPage = i + rest / quantaPerBitmapPage;
  if (pageMode) {
    pageScanPage = cursorPage;
    pageScanOffset = 0;
  } else {
    smallScanPage = cursorPage;
    smallScanOffset = 0;
  }
  for (oid_t p = i; p < cursorPage; p++) pageFreeHint[p] = 0;

  offs_t pos = static_cast<offs_t>(areaStart - static_cast<uint64_t>(run) * dbAllocationQuantum);
  if (oid != 0) moveObject(oid, pos, size);
  if (run > 0) {
    const PendingArea area(*this, pos, size);
    // The carried run lies at the end of page i - 1; starting from byte 0 of page i makes
    // setRunBackward step back into that page.
    setRunBackward(i, 0, run);
  }
  return pos;
}

void dbEngine::growFile(uint64_t newSize) {
  if (newSize <= header->size) return;
  // Doubling stops at the end of the space objects may use.
  const uint64_t maxFileSize = dbObjectEndLimit();
  const uint64_t least = newSize;
  if (least > maxFileSize) fileCannotGrow(*this, least - header->size, least);
  // The file at least doubles, but never past the limit: at 64 MiB a need of 65 MiB grows it to
  // 128 MiB. On ENOSPC it retries with exactly the size needed.
  newSize = std::max<uint64_t>(least, std::min<uint64_t>(2ULL * header->size, maxFileSize));
  char* oldBase = imageBase;
  uint32_t oldSize = file.getSize();
  int rc = file.setSize(newSize);
  if (rc == ENOSPC && newSize > least) {
    // No room to double: the space actually needed may still be there.
    newSize = least;
    rc = file.setSize(newSize);
  }
  if (rc != 0) failChange(*this, ErrFileIo, "Failed to extend file", rc);
  char* newBase = file.getBase();
  // When the mapping moves, cursors, the header pointer and all three index pointers are shifted
  // by the same distance.
  if (newBase != oldBase) {
    ptrdiff_t shift = newBase - oldBase;
    dbDatabaseThreadContext* ctx = threadSlot.get();
    if (ctx == nullptr) assertionFailed("ctx != NULL", __FILE__, __LINE__);
    ctx->cursorList.relocateAll(oldBase, oldSize, shift);
    imageBase = newBase;
    header = reinterpret_cast<dbFileHeader*>(newBase);
    indexAddr[0] = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(indexAddr[0]) + shift);
    indexAddr[1] = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(indexAddr[1]) + shift);
    currIndex = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(currIndex) + shift);
  }
  // Only a file that did grow is announced to the other processes.
  header->size = static_cast<uint32_t>(newSize);
  mappingVersion = monitor->mappingVersion += 1;
}

void dbEngine::releaseSpace(offs_t pos, uint32_t size) {
  if (pos == 0 || (pos & (dbAllocationQuantum - 1)) != 0)
    assertionFailed("pos != 0 && (pos & (dbAllocationQuantum-1)) == 0", __FILE__, __LINE__);
  // For pos 48 and size 40: q = 3 and n = 3, at byte 0 and bit 3, so the mask 0b00111000 is
  // cleared.
  uint32_t q = pos / dbAllocationQuantum;
  uint32_t n = (size + dbAllocationQuantum - 1) / dbAllocationQuantum;
  oid_t page = q / quantaPerBitmapPage + dbBitmapFirstId;
  uint32_t byte = (q % quantaPerBitmapPage) / 8;
  uint32_t bit = q % 8;
  uint8_t* bm = bitmapPageForWrite(page);
  releasedEnd = std::max<uint64_t>(releasedEnd, static_cast<uint64_t>(pos) + size);
  // A whole-page release moves the page cursor back, and any other release moves the small cursor
  // back, so the next scan can find the freed space.
  if (pos % dbPageSize == 0 && size >= dbPageSize) {
    if (pageScanPage == page && pageScanOffset > byte) pageScanOffset = byte;
  } else if (smallScanPage == page && smallScanOffset > byte) {
    smallScanOffset = byte;
  }
  // The hint is raised to its maximum so that no request skips this page.
  pageFreeHint[page] = 0x7FFFFFFF;
  if (bit + n <= 8) {
    bm[byte] &= static_cast<uint8_t>(~(((1u << n) - 1) << bit));
    return;
  }
  // The first byte keeps only the bits below `bit`. Whole bytes are then cleared, moving to the
  // next page at a page end, and the last partial byte's low bits are cleared.
  bm[byte] &= static_cast<uint8_t>((1u << bit) - 1);
  n -= 8 - bit;
  byte += 1;
  while (n >= 8) {
    if (byte == bytesPerBitmapPage) {
      page += 1;
      bm = bitmapPageForWrite(page);
      pageFreeHint[page] = 0x7FFFFFFF;
      byte = 0;
    }
    bm[byte++] = 0;
    n -= 8;
  }
  if (n > 0) {
    if (byte == bytesPerBitmapPage) {
      page += 1;
      bm = bitmapPageForWrite(page);
      pageFreeHint[page] = 0x7FFFFFFF;
      byte = 0;
    }
    bm[byte] &= static_cast<uint8_t>(~((1u << n) - 1));
  }
}

uint64_t dbEngine::usedSpaceEnd() const {
  oid_t end = dbBitmapFirstId;
  while (end < objectPageEnd() && end < usedHandles && currIndex[end] != dbFreeHandleMarker) end++;
  // Scans the in-use bitmap pages backward for the highest set bit. A last byte of 0x05 has
  // highest bit 2, so the end is that byte's position + 3 * 16. Returns 0 when nothing is in use.
  for (oid_t page = end; page-- > dbBitmapFirstId;) {
    const auto* bm = reinterpret_cast<const uint8_t*>(objectAddress(page));
    for (uint32_t byte = bytesPerBitmapPage; byte-- > 0;) {
      uint64_t word;
      // Free space at the end of the file comes in whole words of zeros.
      if (byte % 8 == 7 && (std::memcpy(&word, bm + byte - 7, 8), word == 0)) {
        byte -= 7;
        continue;
      }
      if (bm[byte] == 0) continue;
      const uint32_t highestBit = 31 - static_cast<uint32_t>(__builtin_clz(bm[byte]));
      return positionOf(page, byte) + uint64_t{highestBit + 1} * dbAllocationQuantum;
    }
  }
  return 0;
}

void dbEngine::protectBitmap(offs_t pos, uint32_t size) {
  // Makes every bitmap page covering [pos, pos + size) writable, which can be more than one page
  // when the range crosses a page's coverage.
  uint64_t q = pos / dbAllocationQuantum;
  uint64_t end = q + (size + dbAllocationQuantum - 1) / dbAllocationQuantum;
  oid_t page = static_cast<oid_t>(q / quantaPerBitmapPage) + dbBitmapFirstId;
  writableObject(page);
  while (end > static_cast<uint64_t>(page - dbBitmapFirstId + 1) * quantaPerBitmapPage) {
    page += 1;
    writableObject(page);
  }
}

}  // namespace varnel
