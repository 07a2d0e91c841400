// A database whose handler records every error it is given (kind, message,
// argument) and then returns, as an application's handler may; the
// standard handler still writes and keeps the line.
#pragma once
#include <string>
#include <vector>

#include "varnel/database.h"

namespace varnel::test {

class ReturningDatabase : public varnelDatabase {
 public:
  using varnelDatabase::varnelDatabase;
  void reportError(int kind, const char* message, int argument) override {
    varnelDatabase::reportError(kind, message, argument);
    kinds.push_back(kind);
    messages.emplace_back(message != nullptr ? message : "");
    arguments.push_back(argument);
  }
  int count(int kind) const {
    int n = 0;
    for (int k : kinds) n += k == kind;
    return n;
  }
  void forget() {
    kinds.clear();
    messages.clear();
    arguments.clear();
  }
  std::vector<int> kinds;
  std::vector<std::string> messages;
  std::vector<int> arguments;
};

}  // namespace varnel::test
