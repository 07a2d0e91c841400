// libFuzzer target: damaged database files. A small valid file is made once;
// each input is a list of damages applied to a fresh copy of it, which is
// then opened, queried, changed and committed. Every damage must end as a
// refused open or a reported error, never as a crash, a hang or a read
// outside the file.
//
// Input: records of 9 bytes, [what][offset:4][value:4], little-endian.
// The low two bits of `what` choose the region (header, committed index,
// working index, objects), the next two the change (set the 32-bit word,
// add to it, xor it, set one byte); the offset is taken modulo the region.
//
// The tables have T-trees, hash indices (a unique-ish key and one with long
// chains of equal keys), references both ways and strings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "varnel/cursor.h"
#include "varnel/database.h"
#include "varnel/query.h"
#include "varnel/short_names.h"
#include "platform/system.h"
#include "storage/file_layout.h"

namespace {

using namespace varnel;

class FuzzDatabase : public varnelDatabase {
 public:
  using varnelDatabase::varnelDatabase;
  // Damage must come back as a refused open or as damage. A reference
  // damaged to 0 is a null reference, which no check can tell from data;
  // a damaged size may ask for more space than a file may have. The kinds
  // the standard handler ends the process for must not come from a file.
  void reportError(int kind, const char* message, int argument) override {
    reports += 1;
    switch (kind) {
      case ErrOpenFailed:
      case ErrQuerySyntax:
      case ErrDatabaseDamaged:
      case ErrNullReference:
      case ErrNoSpace:
      case ErrFileIo:
        return;
      default:
        dbDatabase::reportError(kind, message, argument);
    }
  }
  int reports = 0;
};

FuzzDatabase& database() {
  static FuzzDatabase db(dbAllAccess, 0, 65536, 0, 1);
  return db;
}

struct fzLink;

struct fzItem {
  const char* name = "";
  int32_t value = 0;
  dbArray<dbReference<fzLink>> links;
  TYPE_DESCRIPTOR(KEY(name, IndexHash | IndexTree), KEY(value, IndexTree), RELATION(links, "owner"));
};

struct fzLink {
  int64_t amount = 0;
  const char* note = "";
  dbReference<fzItem> owner;
  TYPE_DESCRIPTOR(KEY(amount, IndexTree), KEY(note, IndexHash), RELATION(owner, "links"));
};

}  // namespace

REGISTER_IN(fzItem, &database());
REGISTER_IN(fzLink, &database());

namespace {

std::string dirPath;
std::string filePath;
std::vector<char> base;
struct Region {
  uint32_t start;
  uint32_t length;
};
Region regions[4];

uint32_t word(const std::vector<char>& bytes, uint64_t pos) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + pos, sizeof v);
  return v;
}

void writeFile(const std::vector<char>& bytes) {
  int fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

std::vector<char> readWholeFile() {
  std::vector<char> bytes;
  FILE* f = std::fopen(filePath.c_str(), "rb");
  if (f == nullptr) std::abort();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

void makeBase() {
  FuzzDatabase& db = database();
  if (!db.open("file_fuzz", filePath.c_str())) std::abort();
  char names[40][16];
  std::vector<dbReference<fzItem>> items;
  for (int i = 0; i < 40; i++) {
    std::snprintf(names[i], sizeof names[i], "item%02d", (i * 17) % 40);
    fzItem item;
    item.name = names[i];
    item.value = i * 7 % 13;
    items.push_back(insert(item));
  }
  for (int i = 0; i < 120; i++) {
    fzLink link;
    link.amount = i * 31 % 50;
    link.note = i % 2 ? "odd" : "even";
    link.owner = items[static_cast<size_t>(i) % items.size()];
    insert(link);
  }
  db.commit();
  db.close();
  base = readWholeFile();

  const dbFileHeader& h = *reinterpret_cast<const dbFileHeader*>(base.data());
  const dbIndexRoot& c = h.roots[h.committedRoot];
  const dbIndexRoot& w = h.roots[1 - h.committedRoot];
  regions[0] = {0, sizeof(dbFileHeader)};
  regions[1] = {c.indexPos, 4 * c.handlesUsed};
  regions[2] = {w.indexPos, 4 * w.handlesUsed};
  // The objects: from the first to the end of the last one.
  uint32_t first = UINT32_MAX, end = 0;
  for (oid_t id = 1; id < c.handlesUsed; id++) {
    uint32_t e = word(base, c.indexPos + 4ULL * id);
    if (e & dbFreeHandleMarker) continue;
    uint32_t pos = e & ~dbInternalObjectMarker;
    uint32_t size = (e & dbInternalObjectMarker) != 0 ? internalObjectSize(e) : word(base, pos);
    if (pos < first) first = pos;
    if (pos + size > end) end = pos + size;
  }
  regions[3] = {first, end - first};
}

void damage(std::vector<char>& bytes, const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 9 <= size; i += 9) {
    const uint8_t what = data[i];
    uint32_t offset, value;
    std::memcpy(&offset, data + i + 1, 4);
    std::memcpy(&value, data + i + 5, 4);
    const Region& r = regions[what & 3];
    const int change = (what >> 2) & 3;
    uint32_t pos = r.start + offset % r.length;
    if (change == 3) {
      bytes[pos] = static_cast<char>(value);
      continue;
    }
    pos &= ~3u;
    if (pos + 4 > bytes.size()) continue;
    uint32_t old = word(bytes, pos);
    uint32_t now = change == 0 ? value : change == 1 ? old + value : old ^ value;
    std::memcpy(bytes.data() + pos, &now, 4);
  }
}

template <class T>
void readAll(varnelCursor<T>& cursor) {
  for (int n = 0; n < 1000 && cursor.getOid() != 0; n++) {
    if (cursor.next() == nullptr) break;
  }
}

void exercise(FuzzDatabase& db) {
  // A failure leaves the transaction failed: end it, so that every later
  // step still meets the damage afresh.
  auto goOn = [&] {
    if (db.transactionFailed()) db.rollback();
  };
  {
    varnelCursor<fzItem> items;
    if (items.select() != 0) readAll(items);
    goOn();
    dbQuery one("name = 'item07'");
    if (items.select(one) != 0) readAll(items);
    goOn();
    dbQuery byName("order by name");
    if (items.select(byName) != 0) readAll(items);
    goOn();
    dbQuery range("name >= 'item10' and name < 'item30' order by name desc");
    if (items.select(range) != 0) readAll(items);
    goOn();
    dbQuery withLinks("exists i: (links[i].amount > 10) order by value");
    if (items.select(withLinks) != 0) readAll(items);
    goOn();
  }
  {
    varnelCursor<fzLink> links;
    dbQuery byAmount("amount between 5 and 20 order by amount");
    if (links.select(byAmount) != 0) readAll(links);
    goOn();
    dbQuery byOwner("owner.value = 3 and note = 'odd'");
    if (links.select(byOwner) != 0) readAll(links);
    goOn();
  }
  db.commit();
  {
    varnelCursor<fzItem> items(dbCursorForUpdate);
    dbQuery some("value = 4");
    if (items.select(some) != 0 && items.getOid() != 0) {
      items->value = 11;
      items->name = "renamed";
      items.update();
    }
    goOn();
    varnelCursor<fzLink> links(dbCursorForUpdate);
    dbQuery one("amount = 7");
    if (links.select(one) != 0 && links.getOid() != 0) links.remove();
    goOn();
    fzItem item;
    item.name = "new";
    item.value = 5;
    dbReference<fzItem> added = insert(item);
    goOn();
    if (added.getOid() != 0) {
      fzLink link;
      link.amount = 99;
      link.note = "new";
      link.owner = added;
      insert(link);
    }
  }
  db.commit();
}

// The scratch folder and the database's shared objects, when the run ends
// normally (a crash leaves them, with the input that caused it).
void removeScratch() {
  const std::string prefix = sharedObjectPrefix("file_fuzz", filePath);
  if (DIR* shm = opendir("/dev/shm")) {
    while (const dirent* e = readdir(shm)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
        unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
      }
    }
    closedir(shm);
  }
  unlink(filePath.c_str());
  rmdir(dirPath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/varnel-file-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  dirPath = tmpl;
  filePath = dirPath + "/file_fuzz.mem";
  makeBase();
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes = base;
  damage(bytes, data, size);
  writeFile(bytes);
  FuzzDatabase& db = database();
  if (!db.open("file_fuzz", filePath.c_str())) return 0;
  exercise(db);
  db.close();
  return 0;
}
