// A fresh database holding one committed counter record with value 1, for
// the tests that drive one database from several processes and threads.
#pragma once
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/multi_process_support.h"

namespace varnel::test {

class CounterDatabaseTest : public ::testing::Test {
 protected:
  // The database's name; its file is NAME.mem in a fresh directory.
  explicit CounterDatabaseTest(const std::string& databaseName)
      : name(databaseName), path(dir.path(databaseName + ".mem")) {}

  void SetUp() override {
    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    counter = createCounter(db, 1);
    addRecords(db);
    db.close();
  }
  void TearDown() override { removeSharedObjects(name, path); }
  // Further records a suite needs, made in the transaction of the counter.
  virtual void addRecords(varnelDatabase&) {}

  Child::Body actor(uint32_t timeout = dbWaitForever) const { return lockActor(name, path, counter, timeout); }
  // The committed counter, or ~0 when the database does not open.
  uint64_t finalCounter() {
    varnelDatabase db;
    if (!db.open(name.c_str(), path.c_str())) return ~0ull;
    uint64_t v = readCounter(db, counter);
    db.close();
    return v;
  }

  TempDir dir;
  std::string name;
  std::string path;
  oid_t counter = 0;
};

}  // namespace varnel::test
