// Classes of the index use tests, bound to one database object of their
// own (databases opened by other tests of this program never see them):
//
// - kRow<Flags>: one field of every key type, all indexed with Flags; the
//   four tables kPlain (no index), kHash, kTree and kBoth hold the same rows,
//   so a query answered through an index can be compared with the scan of
//   kPlain, row number `n` for row number;
// - uBuyer, uProduct, uContract: the demo's classes and indices, for paths
//   through references and their inverses;
// - uOrder: references with an index of their own but no inverse.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/every_kind.h"
#include "common/test_util.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/evaluator.h"
#include "varnel/query.h"
#include "varnel/short_names.h"
#include "storage/table_definition.h"

namespace varnel::test {

RecordingDatabase& indexUseDatabase();

template <int Flags>
struct kRow : EveryScalarKind {
  int32_t n = 0;  // row number, never indexed
  const char* s = "";
  dbReference<kRow<Flags>> ref;
  char raw[4] = {};
  TYPE_DESCRIPTOR(FIELD(n), EVERY_SCALAR_KIND(Flags), KEY(s, Flags), KEY(ref, Flags), RAWKEY(raw, Flags));
};

using kPlain = kRow<0>;
using kHash = kRow<IndexHash>;
using kTree = kRow<IndexTree>;
using kBoth = kRow<IndexHash | IndexTree>;
template <> dbTableDescriptor kPlain::dbDescriptor;
template <> dbTableDescriptor kHash::dbDescriptor;
template <> dbTableDescriptor kTree::dbDescriptor;
template <> dbTableDescriptor kBoth::dbDescriptor;

struct uContract;

struct uStamp {
  int32_t stamp = -1;
  TYPE_DESCRIPTOR(KEY(stamp, IndexHash | IndexTree));
};

struct uBuyer {
  const char* b_name = "";
  int32_t b_money = 0;
  dbArray<dbReference<uContract>> contracts;
  TYPE_DESCRIPTOR(KEY(b_name, IndexHash | IndexTree), KEY(b_money, IndexHash), RELATION(contracts, "buyer"));
};

struct uProduct {
  const char* p_name = "";
  int32_t p_price = 0;
  float p_weight = 0;
  dbArray<dbReference<uContract>> contracts;
  TYPE_DESCRIPTOR(KEY(p_name, IndexHash | IndexTree), KEY(p_price, IndexHash), KEY(p_weight, IndexTree),
                  RELATION(contracts, "product"));
};

struct uContract {
  int32_t c_id = 0;
  uStamp c_delivery;
  int32_t c_quantity = 0;
  int64_t c_price = 0;
  dbReference<uProduct> product;
  dbReference<uBuyer> buyer;
  TYPE_DESCRIPTOR(KEY(c_id, IndexHash), KEY(c_delivery, IndexHash | IndexTree), KEY(c_quantity, IndexTree),
                  KEY(c_price, IndexTree), RELATION(product, "contracts"), RELATION(buyer, "contracts"));
};

struct uOrder {
  int32_t o_qty = 0;
  dbReference<uBuyer> who;     // hash index, no inverse
  dbReference<uProduct> what;  // T-tree, no inverse
  TYPE_DESCRIPTOR(FIELD(o_qty), KEY(who, IndexHash), KEY(what, IndexTree));
};

// A fresh file for every test, opened on indexUseDatabase().
class IndexUseFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  RecordingDatabase& db = indexUseDatabase();
  TempDir dir;
};

// What one select gave: ids in cursor order and the cursor's plan.
struct Selected {
  std::vector<oid_t> ids;
  std::string plan;
};

template <class T>
Selected selectWith(dbDatabase& db, dbQuery& query, uint32_t maxRows = dbAnyCursor::defaultMaxRows) {
  varnelCursor<T> cursor(dbCursorForReading, &db);
  cursor.setMaxRows(maxRows);
  Selected out;
  if (cursor.select(query) != 0) {
    do {
      out.ids.push_back(cursor.getOid());
    } while (cursor.next() != nullptr);
  }
  out.plan = cursor.getPlan();
  return out;
}

template <class T>
Selected selectWith(dbDatabase& db, const char* text, uint32_t maxRows = dbAnyCursor::defaultMaxRows) {
  dbQuery q(text);
  return selectWith<T>(db, q, maxRows);
}

// Every row of T tested by the evaluator, without any index: ascending ids.
template <class T>
std::vector<oid_t> scanWithEvaluator(dbDatabase& db, const char* text) {
  dbQuery q(text);
  std::vector<oid_t> out;
  EXPECT_TRUE(dbCompiler::forThread(db).ensureCompiled(&T::dbDescriptor, q)) << text;
  if (!q.isCompiled()) return out;
  varnelCursor<T> all(dbCursorForReading, &db);
  if (all.select() == 0) return out;
  const auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(T::dbDescriptor.tableId));
  do {
    if (evaluateCondition(engineOf(db), q.condition, all.getOid(), def, nullptr)) out.push_back(all.getOid());
  } while (all.next() != nullptr);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace varnel::test
