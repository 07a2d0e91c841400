// The database file mapped into memory. On Linux the page cache is the shared
// mapping: every process that maps the file sees the same bytes, so no named
// mapping object is needed.
#pragma once
#include <cstddef>
#include <cstdint>

namespace varnel {

class dbMappedFile {
 public:
  dbMappedFile() = default;
  ~dbMappedFile();
  dbMappedFile(const dbMappedFile&) = delete;
  dbMappedFile& operator=(const dbMappedFile&) = delete;

  // Opens (creating unless readOnly) and maps the file. The mapped size is the
  // file size, or initialSize when the file is smaller and writable; the
  // extension reads as zeros. Returns 0 or the system error code.
  int open(const char* path, bool readOnly, uint64_t initialSize);
  // Remaps at newSize, extending the file with zeros when it is shorter.
  // The base address may change.
  int setSize(uint64_t newSize);
  int flush();
  // Writes zeros over [from, to), space nothing uses, and starts writing it
  // back. Space the file grew by is reserved but not yet written: the flush
  // that first writes a page there also records the blocks as written, an
  // extra write per commit, and the pages go to the disk one request each.
  // Zeros written ahead of use take that cost once for many commits.
  int writeZerosAhead(uint64_t from, uint64_t to);
  int close();

  uint32_t getSize() const { return static_cast<uint32_t>(size); }
  char* getBase() const { return base; }
  bool isOpen() const { return fd >= 0; }

 private:
  // Faults of a writable mapping read single pages, so the page cache keeps
  // small folios and a commit's flush writes back only the pages it changed
  // (a large folio is written whole, for one changed byte).
  void adviseRandom();
  int fd = -1;
  char* base = nullptr;
  size_t size = 0;
  bool readOnly = false;
};

// Reads up to len bytes from the start of a file without mapping it; returns
// the number of bytes read, or -1 when the file cannot be read.
long readFilePrefix(const char* path, void* buffer, size_t len);

}  // namespace varnel
