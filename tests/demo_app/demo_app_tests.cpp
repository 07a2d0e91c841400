#include "demo_app_tests.h"

std::unique_ptr<QObject> makeFrameTest();
std::unique_ptr<QObject> makeContractTabTest();
std::unique_ptr<QObject> makeInsertionTest();
std::unique_ptr<QObject> makeQueryTabTest();

std::map<std::string, std::function<std::unique_ptr<QObject>()>> demoTestClasses() {
  return {
      {"FrameTest", makeFrameTest},
      {"ContractTabTest", makeContractTabTest},
      {"InsertionTest", makeInsertionTest},
      {"QueryTabTest", makeQueryTabTest},
  };
}
