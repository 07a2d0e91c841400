// The demo's window test classes by name.
#pragma once
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>

std::map<std::string, std::function<std::unique_ptr<QObject>()>> demoTestClasses();
