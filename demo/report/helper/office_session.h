#pragma once
// One office and at most one open spreadsheet, driven through LibreOfficeKit.
// The office can be started only once per process.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

struct _LibreOfficeKit;
struct _LibreOfficeKitDocument;

class OfficeSession {
 public:
  ~OfficeSession();

  // installDir is the office's program folder; profileDir a private
  // profile folder (created when missing).
  bool start(const std::string& installDir, const std::string& profileDir, std::string& reason);
  bool open(const std::string& path, std::string& reason);
  // Writes into the first sheet; row and column count from 1.
  bool setCell(int row, int column, bool asText, const std::string& value, std::string& reason);
  bool exportPdf(const std::string& path, std::string& reason);
  bool saveXls(const std::string& path, std::string& reason);
  void close();
  void shutdown();

  bool isOpen() const { return document_ != nullptr; }

 private:
  bool dispatch(const std::string& command, const std::string& arguments, std::string& reason);
  static void onCallback(int type, const char* payload, void* self);

  _LibreOfficeKit* office_ = nullptr;
  _LibreOfficeKitDocument* document_ = nullptr;
  std::mutex mutex_;
  std::condition_variable resultArrived_;
  std::deque<std::string> results_;  // payloads of finished commands
  std::chrono::seconds commandTimeout_{20};
};
