#include "demo_app_tests.h"

std::unique_ptr<QObject> makeFrameTest();

std::map<std::string, std::function<std::unique_ptr<QObject>()>> demoTestClasses() {
  return {
      {"FrameTest", makeFrameTest},
  };
}
