/*
 * Checks dbSymbolTable::intern, which points the caller's pointer at the stored text and returns
 * the tag from that text's first intern. The tests cover first-come text and tag, copying when
 * asked, case-sensitive matching, two names in one hash bucket, and agreement across threads.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "schema/symbol_table.h"

namespace varnel {
namespace {

TEST(SymbolTable, FirstInternWinsTextAndTag) {
  static const char first[] = "st_first_name";
  std::string second = "st_first_name";
  const char* a = first;
  EXPECT_EQ(dbSymbolTable::intern(a, 7), 7);
  // Without the third argument the table keeps the caller's own static buffer as the stored text.
  EXPECT_EQ(a, first);
  const char* b = second.c_str();
  // The existing entry is kept: tag 3 is ignored and b is moved onto the first buffer.
  EXPECT_EQ(dbSymbolTable::intern(b, 3, true), 7) << "the stored tag is returned";
  EXPECT_EQ(b, first);
}

TEST(SymbolTable, CopiedNameOutlivesCallerAndCaseMatters) {
  const char* stored;
  {
    std::string temp = "st_Copied";
    stored = temp.c_str();
    dbSymbolTable::intern(stored, 0, true);
    // With true the table stores its own copy, so stored no longer points into temp and outlives
    // its overwrite and destruction.
    EXPECT_NE(stored, temp.c_str());
    temp.assign("XXXXXXXXX");
  }
  EXPECT_STREQ(stored, "st_Copied");
  const char* lower = "st_copied";
  dbSymbolTable::intern(lower, 0, true);
  EXPECT_NE(lower, stored);
}

TEST(SymbolTable, NamesSharingABucketAreBothFound) {
  // Search names with equal hash modulo the bucket count.
  std::vector<std::string> same;
  // same[0] is always st_b0 itself, since i starts at 0, so the search needs only one more name in
  // that bucket within 100000 tries.
  uint32_t target = dbSymbolTable::hash("st_b0") % dbSymbolTable::hashTableSize;
  for (int i = 0; same.size() < 2 && i < 100000; i++) {
    std::string n = "st_b" + std::to_string(i);
    if (dbSymbolTable::hash(n.c_str()) % dbSymbolTable::hashTableSize == target) same.push_back(n);
  }
  ASSERT_EQ(same.size(), 2u);
  const char* x = same[0].c_str();
  const char* y = same[1].c_str();
  dbSymbolTable::intern(x, 1, true);
  dbSymbolTable::intern(y, 2, true);
  std::string again0 = same[0], again1 = same[1];
  const char* x2 = again0.c_str();
  const char* y2 = again1.c_str();
  // Fresh copies must reach their own entries, which shows that lookup compares the text inside a
  // bucket and not only the hash.
  EXPECT_EQ(dbSymbolTable::intern(x2, 0, true), 1);
  EXPECT_EQ(dbSymbolTable::intern(y2, 0, true), 2);
  EXPECT_EQ(x2, x);
  EXPECT_EQ(y2, y);
}

TEST(SymbolTable, ConcurrentInternsAgree) {
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&seen, t] {
      std::string n = "st_concurrent";
      const char* p = n.c_str();
      dbSymbolTable::intern(p, 0, true);
      // Each thread writes only its own preallocated slot, and n is destroyed when the lambda
      // ends, so equal pointers can only be the one stored copy.
      seen[t] = p;
    });
  }
  for (auto& th : threads) th.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace varnel
