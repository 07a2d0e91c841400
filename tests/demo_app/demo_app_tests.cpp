/*
 * Collects the demo window's test classes into a registry. Each factory is defined in its own test
 * file and returns a new QObject test object. demoTestClasses maps each class name to its factory,
 * so a caller picks a name and calls the factory to get a fresh object.
 */
#include "demo_app_tests.h"

std::unique_ptr<QObject> makeFrameTest();
std::unique_ptr<QObject> makeBuyerTabTest();
std::unique_ptr<QObject> makeProductTabTest();
std::unique_ptr<QObject> makeSelectDialogTest();
std::unique_ptr<QObject> makeSeekableCursorTest();
std::unique_ptr<QObject> makeContractTabTest();
std::unique_ptr<QObject> makeInsertionTest();
std::unique_ptr<QObject> makeQueryTabTest();
std::unique_ptr<QObject> makeResultNamesTest();
std::unique_ptr<QObject> makeErrorTest();
std::unique_ptr<QObject> makeKeyboardTest();
std::unique_ptr<QObject> makeWindowTest();

// Builds a new map on every call. Each key is the name of the class its factory creates:
// "ErrorTest", for example, yields an ErrorTest from makeErrorTest. Because keys are unique, each
// class appears once.
std::map<std::string, std::function<std::unique_ptr<QObject>()>> demoTestClasses() {
  return {
      {"FrameTest", makeFrameTest},
      {"BuyerTabTest", makeBuyerTabTest},
      {"ProductTabTest", makeProductTabTest},
      {"SelectDialogTest", makeSelectDialogTest},
      {"SeekableCursorTest", makeSeekableCursorTest},
      {"ContractTabTest", makeContractTabTest},
      {"InsertionTest", makeInsertionTest},
      {"QueryTabTest", makeQueryTabTest},
      {"ResultNamesTest", makeResultNamesTest},
      {"ErrorTest", makeErrorTest},
      {"KeyboardTest", makeKeyboardTest},
      {"WindowTest", makeWindowTest},
  };
}
