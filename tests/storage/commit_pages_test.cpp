// How many pages a durable one-contract transaction writes, and what each
// one holds. The database has the demo's shape: buyers, products and
// contracts with the demo's hash and T-tree indices and inverse arrays. The
// pages counted are those whose bytes differ between the file after one
// commit and the file after the next (the mapping is shared, so reading the
// file sees what the flushes write).
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/database.h"
#include "storage/file_layout.h"
#include "varnel/short_names.h"

namespace varnel::test {

RecordingDatabase& pagesDatabase() {
  static RecordingDatabase database(dbAllAccess, 1048576, 4194304, 524288);
  return database;
}

struct pgContract;

struct pgStamp {
  int32_t stamp = 0;
  TYPE_DESCRIPTOR(KEY(stamp, IndexHash | IndexTree));
};

struct pgBuyer {
  const char* b_name = "";
  const char* b_email = "";
  int32_t b_money = 0;
  dbArray<dbReference<pgContract>> contracts;
  TYPE_DESCRIPTOR(KEY(b_name, IndexHash | IndexTree), KEY(b_money, IndexHash), FIELD(b_email),
                  RELATION(contracts, "buyer"));
};

struct pgProduct {
  const char* p_name = "";
  const char* p_color = "";
  int32_t p_price = 0;
  dbArray<dbReference<pgContract>> contracts;
  TYPE_DESCRIPTOR(KEY(p_name, IndexHash | IndexTree), KEY(p_price, IndexHash), KEY(p_color, IndexHash),
                  RELATION(contracts, "product"));
};

struct pgContract {
  int32_t c_id = 0;
  pgStamp c_delivery;
  int32_t c_quantity = 0;
  int64_t c_price = 0;
  dbReference<pgProduct> product;
  dbReference<pgBuyer> buyer;
  TYPE_DESCRIPTOR(KEY(c_delivery, IndexHash | IndexTree), KEY(c_quantity, IndexTree), KEY(c_id, IndexHash),
                  KEY(c_price, IndexTree), RELATION(product, "contracts"), RELATION(buyer, "contracts"));
};

}  // namespace varnel::test

using varnel::test::pgBuyer;
using varnel::test::pgContract;
using varnel::test::pgProduct;
REGISTER_IN(pgBuyer, &varnel::test::pagesDatabase());
REGISTER_IN(pgProduct, &varnel::test::pagesDatabase());
REGISTER_IN(pgContract, &varnel::test::pagesDatabase());

namespace varnel::test {
namespace {

constexpr uint32_t kPage = 4096;

uint32_t word(const std::vector<char>& image, uint64_t pos) {
  uint32_t v = 0;
  if (pos + 4 <= image.size()) std::memcpy(&v, image.data() + pos, 4);
  return v;
}

// What lies on each page of a committed file image, by the committed index.
std::map<uint64_t, std::set<std::string>> pageContents(const std::vector<char>& image) {
  std::map<uint64_t, std::set<std::string>> pages;
  auto mark = [&](uint64_t pos, uint64_t size, const std::string& what) {
    for (uint64_t p = pos / kPage; p * kPage < pos + size; p++) pages[p].insert(what);
  };
  dbFileHeader h;
  std::memcpy(&h, image.data(), sizeof h);
  mark(0, sizeof h, "header");
  for (uint32_t r = 0; r < 2; r++) mark(h.roots[r].indexPos, uint64_t(h.roots[r].indexCapacity) * 4, "index" + std::to_string(r));
  const dbIndexRoot& root = h.roots[h.committedRoot];
  for (oid_t oid = 1; oid < root.handlesUsed; oid++) {
    uint32_t entry = word(image, root.indexPos + uint64_t(oid) * 4);
    if (entry & dbFreeHandleMarker) continue;
    uint32_t tag = entry & dbInternalObjectMarker;
    uint64_t pos = entry & ~dbInternalObjectMarker;
    if (tag == 0) {
      mark(pos, word(image, pos), "record");
    } else if (tag == tagPage) {
      mark(pos, kPage, oid < dbFirstRecordId ? "bitmap" : "bucket page");
    } else {
      static const char* const names[] = {"", "", "tree root", "tree node", "hash header", "hash item"};
      mark(pos, tag == tagTreeNode ? 512 : tag == tagTreeRoot ? 4 : 12, names[tag]);
    }
  }
  return pages;
}

struct PageCount {
  size_t pages = 0;
  std::map<std::string, size_t> byKind;  // a page holding several kinds counts for each
  std::string describe() const {
    std::ostringstream out;
    out << pages << " pages:";
    for (const auto& [kind, n] : byKind) out << " " << kind << " " << n << ";";
    return out.str();
  }
};

PageCount changedPages(const std::vector<char>& before, const std::vector<char>& after) {
  PageCount count;
  auto contents = pageContents(after);
  for (uint64_t p = 0; p * kPage < after.size(); p++) {
    uint64_t len = std::min<uint64_t>(kPage, after.size() - p * kPage);
    // Space the file grew by and that nothing wrote is still zero.
    static const char zeros[kPage] = {};
    const char* old = p * kPage + len <= before.size() ? before.data() + p * kPage : zeros;
    bool same = std::memcmp(old, after.data() + p * kPage, len) == 0;
    if (same) continue;
    count.pages++;
    auto it = contents.find(p);
    if (it == contents.end()) {
      count.byKind["unused space"]++;
    } else {
      for (const std::string& kind : it->second) count.byKind[kind]++;
    }
  }
  return count;
}

// The demo-shaped database: a bulk load, then single durable contracts
// whose pages are counted.
class CommitPages : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path("pages.mem");
  RecordingDatabase& db = pagesDatabase();
  std::mt19937 random{7};
  std::vector<dbReference<pgBuyer>> buyers;
  std::vector<dbReference<pgProduct>> products;
  std::vector<std::string> names;
  int32_t nextId = 1;

  void SetUp() override { ASSERT_TRUE(db.open("pages", path.c_str())); }
  void TearDown() override { db.close(); }

  const char* name(const char* prefix, uint32_t n) {
    names.push_back(prefix + std::to_string(n));
    return names.back().c_str();
  }

  void insertContract() {
    pgContract c;
    c.c_id = nextId++;
    c.c_delivery.stamp = 1700000000 + int32_t(random() % 31536000);
    c.c_quantity = int32_t(random() % 1000);
    c.c_price = int64_t(random() % 100000);
    c.buyer = buyers[random() % buyers.size()];
    c.product = products[random() % products.size()];
    insert(c);
  }

  void load(uint32_t nBuyers, uint32_t nProducts, uint32_t nContracts) {
    for (uint32_t i = 0; i < nBuyers; i++) {
      pgBuyer b;
      b.b_name = name("buyer", i);
      b.b_email = "someone@example.com";
      b.b_money = int32_t(random() % 100000);
      buyers.push_back(insert(b));
    }
    for (uint32_t i = 0; i < nProducts; i++) {
      pgProduct p;
      p.p_name = name("product", i);
      p.p_color = i % 3 == 0 ? "Blue" : i % 3 == 1 ? "Red" : "Green";
      p.p_price = int32_t(random() % 5000);
      products.push_back(insert(p));
    }
    for (uint32_t i = 0; i < nContracts; i++) insertContract();
    db.commit();
  }

  // Counts for `n` one-contract durable transactions, each against the file
  // as the previous commit left it.
  std::vector<PageCount> countCommits(uint32_t n) {
    std::vector<PageCount> counts;
    std::vector<char> before = readFile(path);
    for (uint32_t i = 0; i < n; i++) {
      insertContract();
      db.commit();
      std::vector<char> after = readFile(path);
      counts.push_back(changedPages(before, after));
      before = std::move(after);
    }
    return counts;
  }
};

size_t median(std::vector<size_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Pages that hold only the transaction's own objects: the new record, the
// copies of changed records and index nodes, hash items and headers (and the
// previous last record, whose next link is set in place).
size_t dataPages(const PageCount& c) {
  size_t other = 0;
  for (const char* kind : {"header", "index0", "index1", "bitmap", "bucket page"}) {
    auto it = c.byKind.find(kind);
    if (it != c.byKind.end()) other += it->second;
  }
  return c.pages - other;
}

// The shape of a one-contract commit on this database (median 29 pages):
// the header; about ten object index pages, written in both tables (the
// working one, then the copy that makes the other root equal); six to nine
// bitmap pages, one per 512 KB region holding an allocation or an old copy
// (the buyer's and the product's records, T-tree leaves, hash bucket pages);
// the two hash bucket pages copied (c_id, delivery stamp); and the pages of
// new objects: two or three at first, up to eight once the holes of earlier
// commits pull the scan cursor back and scatter the copies among them.
// The bulk load puts each T-tree's keys in in key order, which leaves its
// nodes full: a contract's key then pushes an id down to a leaf, and the
// tree nodes changed take five to ten pages for the first commits, fewer
// as leaves with room appear. The ids of those nodes lie together, so the
// object index and bitmap pages are fewer than after a load in random order.
TEST_F(CommitPages, OneContractCommitWritesFewPages) {
  load(2000, 400, 30000);
  std::vector<PageCount> counts = countCommits(60);
  std::ostringstream all;
  std::vector<size_t> totals, data;
  for (const PageCount& c : counts) {
    all << c.describe() << "\n";
    totals.push_back(c.pages);
    data.push_back(dataPages(c));
  }
  std::cout << "pages per one-contract commit:\n" << all.str() << "median " << median(totals) << ", data " << median(data) << "\n";
  EXPECT_LE(median(totals), 32u) << all.str();
  EXPECT_LE(median(data), 8u) << all.str();
  for (const PageCount& c : counts) {
    // Each changed object index page is written once in each table.
    EXPECT_LE(c.byKind.count("index0") ? c.byKind.at("index0") : 0, 16u) << c.describe();
    EXPECT_EQ(c.byKind.count("header") ? c.byKind.at("header") : 0, 1u) << c.describe();
  }
}

}  // namespace
}  // namespace varnel::test
