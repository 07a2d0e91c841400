/*
 * Binds the index use test classes to one process-wide RecordingDatabase and gives each test a
 * freshly opened file on it. indexUseDatabase builds that database on first call, so the
 * registrations and descriptors set up during static initialization get it whatever the order
 * files initialize in. SetUp opens under a name unique to the process. TearDown rolls back, closes
 * and clears the recorded errors so they do not carry into the next test.
 */
#include "execution/index_use_support.h"

#include <unistd.h>
#include "varnel/short_names.h"

namespace varnel::test {

RecordingDatabase& indexUseDatabase() {
  static RecordingDatabase database;
  return database;
}

void IndexUseFixture::SetUp() {
  // Named objects are system-wide: a name per process keeps parallel test
  // processes apart.
  std::string name = "indexuse" + std::to_string(getpid());
  ASSERT_TRUE(db.open(name.c_str(), dir.path("index.mem").c_str()));
}

void IndexUseFixture::TearDown() {
  if (db.isOpen()) {
    db.rollback();
    db.close();
  }
  // Errors are cleared even when the database was not open, since a failed open can record some.
  db.errors.clear();
}

}  // namespace varnel::test

using varnel::test::uBuyer;
using varnel::test::uContract;
using varnel::test::uOrder;
using varnel::test::uProduct;
REGISTER_IN(uBuyer, &varnel::test::indexUseDatabase());
REGISTER_IN(uProduct, &varnel::test::indexUseDatabase());
REGISTER_IN(uContract, &varnel::test::indexUseDatabase());
REGISTER_IN(uOrder, &varnel::test::indexUseDatabase());

// Defines the static descriptor specialization of each kRow alias, naming the table after the
// alias and binding it to the shared database.
#define INDEX_USE_ROW_TABLE(T)                                                                                   \
  template <>                                                                                                     \
  varnel::dbTableDescriptor varnel::test::T::dbDescriptor(#T, &varnel::test::indexUseDatabase(), sizeof(varnel::test::T), \
                                                          &varnel::dbDescribeClass<varnel::test::T>)
INDEX_USE_ROW_TABLE(kPlain);
INDEX_USE_ROW_TABLE(kHash);
INDEX_USE_ROW_TABLE(kTree);
INDEX_USE_ROW_TABLE(kBoth);
