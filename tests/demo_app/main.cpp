// Runs the demo's window test classes on the offscreen platform; the first
// argument names one class (CTest runs each on its own), none runs them all.
#include <QApplication>
#include <QTest>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "demo_app_tests.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("VarnelTest"));
  const std::map<std::string, std::function<std::unique_ptr<QObject>()>> classes = demoTestClasses();
  std::string only;
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') {
    only = argv[1];
    first = 2;
  }
  int failures = 0;
  bool ran = false;
  for (const auto& [name, make] : classes) {
    if (!only.empty() && name != only) continue;
    ran = true;
    std::unique_ptr<QObject> test = make();
    QStringList args{QString::fromLocal8Bit(argv[0])};
    for (int i = first; i < argc; i++) args << QString::fromLocal8Bit(argv[i]);
    failures += QTest::qExec(test.get(), args);
  }
  if (!ran) {
    std::fprintf(stderr, "no test class named %s\n", only.c_str());
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
