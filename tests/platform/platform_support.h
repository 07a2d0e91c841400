// Names for the platform tests' own shared objects, removed when the test
// ends so that /dev/shm does not fill up.
#pragma once
#include <string>

#include <unistd.h>

#include "platform/sync.h"

namespace varnel::test {

class SharedName {
 public:
  explicit SharedName(const char* what) {
    static int counter = 0;
    name = "varnel-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++counter);
  }
  ~SharedName() { dbSharedSegment::unlink(name); }
  operator const std::string&() const { return name; }
  const std::string& str() const { return name; }

 private:
  std::string name;
};

}  // namespace varnel::test
