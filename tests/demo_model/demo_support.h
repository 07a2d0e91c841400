// A database holding the demo's three tables, in a scratch directory.
#pragma once
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "model/random_data.h"
#include "model/schema.h"
#include "varnel/cursor.h"
#include "varnel/database.h"

namespace demo_test {

class DemoDatabase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  varnel::test::TempDir dir;
  std::string name;
  std::unique_ptr<varnel::varnelDatabase> db;
};

// Runs fn with TZ set to `zone`, restoring the previous setting afterwards.
template <class F>
void inTimeZone(const char* zone, F fn) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  fn();
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace demo_test
