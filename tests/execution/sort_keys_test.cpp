// ORDER BY over every key type: the sort must agree with compareRecords on
// values chosen to expose a wrong shortcut (texts equal in their first eight
// bytes, bytes above 0x7F, empty texts, negative and extreme numbers,
// infinities, ties broken by a second key).
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "execution/select.h"
#include "execution/select_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {
namespace {

class SortKeysTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::vector<std::string> texts = {"",         "a",         "abcdefgh", "abcdefgha", "abcdefgh\xff",
                                    "abcdefg",  "abcdefgi",  "\xe9t\xe9", "\xff\xff", "zz",
                                    "abcdefghb", "ABCDEFGH", "abcdefgh\x01"};
};

TEST_P(SortKeysTest, OrderAgreesWithCompareRecords) {
  OpenDatabase db;
  std::vector<oid_t> ids;
  const double inf = std::numeric_limits<double>::infinity();
  const int n = 2600;  // more than two selection segments
  for (int i = 0; i < n; i++) {
    int k = i * 7919 % n;
    eItem item;
    item.flag = k % 3 == 0;
    item.i1 = static_cast<int8_t>(k * 37);
    item.i2 = static_cast<int16_t>(k * 1237);
    item.i4 = k % 5 == 0 ? std::numeric_limits<int32_t>::min() + k : (k % 97) - 48;
    item.i8 = k % 7 == 0 ? std::numeric_limits<int64_t>::max() - k : int64_t{k % 13} << 40;
    item.f4 = static_cast<float>(k % 11) - 5.5f;
    item.r8 = k % 17 == 0 ? (k % 2 ? inf : -inf) : (k % 23) * -0.5;
    item.s = texts[k % texts.size()].c_str();
    if (!ids.empty() && k % 4 != 0) item.ref = dbReference<eItem>(ids[k % ids.size()]);
    ids.push_back(insertInto(*db, item));
  }
  dbQuery q(GetParam());
  varnelCursor<eItem> cursor(dbCursorForReading, db.get());
  ASSERT_EQ(cursor.select(q), static_cast<uint32_t>(n));
  std::vector<oid_t> got;
  do {
    got.push_back(cursor.getOid());
  } while (cursor.next() != nullptr);
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_LE(compareRecords(engineOf(*db).recordAddress(got[i - 1]), engineOf(*db).recordAddress(got[i]), q.sortKeys), 0)
        << GetParam() << " at " << i;
  }
  std::sort(got.begin(), got.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(got, ids);
}

INSTANTIATE_TEST_SUITE_P(Keys, SortKeysTest,
                         ::testing::Values("order by s", "order by s desc", "order by s, i4 desc", "order by flag, i1",
                                           "order by i2 desc, s", "order by i4", "order by i8 desc", "order by f4, r8",
                                           "order by r8 desc, i4", "order by ref", "order by s desc, i8"));

}  // namespace
}  // namespace varnel::test
