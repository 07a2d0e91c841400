#include "demo_model/demo_support.h"

#include <unistd.h>

namespace demo_test {

void DemoDatabase::SetUp() {
  // Named objects are system-wide: one name per process.
  name = "demomodel" + std::to_string(getpid());
  db = std::make_unique<varnel::varnelDatabase>();
  ASSERT_TRUE(db->open(name.c_str(), dir.path("varnel.mem").c_str()));
}

void DemoDatabase::TearDown() {
  if (db && db->isOpen()) {
    db->rollback();
    db->close();
  }
}

}  // namespace demo_test
