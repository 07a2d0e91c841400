#include "office_session.h"

#include "file_url.h"

#define LOK_USE_UNSTABLE_API
#include <LibreOfficeKit/LibreOfficeKit.h>
#include <LibreOfficeKit/LibreOfficeKitEnums.h>
#include <LibreOfficeKit/LibreOfficeKitInit.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string stringArgument(const char* name, const std::string& value) {
  return std::string("{\"") + name + "\":{\"type\":\"string\",\"value\":" + jsonString(value) + "}}";
}

// The number format key of "@" (text) in the office's built-in table.
const char* const textFormatArgument = "{\"NumberFormatValue\":{\"type\":\"long\",\"value\":\"100\"}}";

std::string columnLetters(int column) {
  std::string letters;
  for (; column > 0; column = (column - 1) / 26) letters.insert(letters.begin(), char('A' + (column - 1) % 26));
  return letters;
}

// The workbook is saved in the binary format, a compound document; any
// other file would be taken for a text import (or a package to repair) and
// then overwritten by the save.
bool isCompoundDocument(const std::string& path, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  unsigned char head[8] = {};
  static const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, signature, sizeof head) != 0) {
    reason = "not a workbook: " + path;
    return false;
  }
  return true;
}

// Numbers travel as plain decimals; anything else could be read as a formula.
bool isDecimal(const std::string& text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  size_t digits = 0, dots = 0;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.' && dots == 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// The raw value after "key": in a flat JSON object, up to the next ',' or '}'
// (enough for the command name and success flag of a command's result).
std::string jsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return {};
  at = json.find(':', at + key.size() + 2);
  if (at == std::string::npos) return {};
  size_t begin = json.find_first_not_of(" \t\r\n", at + 1);
  if (begin == std::string::npos) return {};
  size_t end = json[begin] == '"' ? json.find('"', begin + 1) + 1 : json.find_first_of(",} \t\r\n", begin);
  return json.substr(begin, end == std::string::npos || end == 0 ? std::string::npos : end - begin);
}

std::string takeError(LibreOfficeKit* office) {
  char* text = office->pClass->getError(office);
  std::string message = text ? text : "";
  if (text) office->pClass->freeError(text);
  return message.empty() ? "unknown failure" : message;
}

}  // namespace

OfficeSession::~OfficeSession() { close(); }

bool OfficeSession::start(const std::string& installDir, const std::string& profileDir, std::string& reason) {
  // The headless drawing backend: no display is needed, none is touched.
  setenv("SAL_USE_VCLPLUGIN", "svp", 1);
  office_ = lok_init_2(installDir.c_str(), fileUrl(profileDir).c_str());
  if (!office_) {
    reason = "the office in " + installDir + " cannot be started";
    return false;
  }
  return true;
}

bool OfficeSession::open(const std::string& path, std::string& reason) {
  close();
  if (!isCompoundDocument(path, reason)) return false;
  // Batch mode answers every would-be dialog with its default instead of
  // waiting for a user; a fixed language keeps number input unambiguous.
  document_ = office_->pClass->documentLoadWithOptions(office_, fileUrl(path).c_str(), "Language=en-US,Batch=true");
  if (!document_) {
    reason = takeError(office_);
    return false;
  }
  if (document_->pClass->getDocumentType(document_) != LOK_DOCTYPE_SPREADSHEET) {
    close();
    reason = "not a spreadsheet: " + path;
    return false;
  }
  document_->pClass->initializeForRendering(document_, "{}");
  document_->pClass->registerCallback(document_, &OfficeSession::onCallback, this);
  document_->pClass->setPart(document_, 0);
  return true;
}

void OfficeSession::onCallback(int type, const char* payload, void* self) {
  if (type != LOK_CALLBACK_UNO_COMMAND_RESULT || !payload) return;
  auto* session = static_cast<OfficeSession*>(self);
  std::lock_guard<std::mutex> guard(session->mutex_);
  session->results_.emplace_back(payload);
  session->resultArrived_.notify_all();
}

bool OfficeSession::dispatch(const std::string& command, const std::string& arguments, std::string& reason) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    results_.clear();
  }
  document_->pClass->postUnoCommand(document_, command.c_str(), arguments.c_str(), true);
  const std::string name = "\"" + command + "\"";
  std::unique_lock<std::mutex> lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + commandTimeout_;
  for (;;) {
    while (!results_.empty()) {
      std::string result = std::move(results_.front());
      results_.pop_front();
      // The flag says false for slots that return nothing, written or not;
      // only the arrival of the result tells that the command has run.
      if (jsonField(result, "commandName") == name) return true;
    }
    if (resultArrived_.wait_until(lock, deadline) == std::cv_status::timeout && results_.empty()) {
      reason = command + " did not finish";
      return false;
    }
  }
}

bool OfficeSession::setCell(int row, int column, bool asText, const std::string& value, std::string& reason) {
  if (!document_) {
    reason = "no workbook is open";
    return false;
  }
  if (row < 1 || row > 1048576 || column < 1 || column > 16384) {
    reason = "no such cell";
    return false;
  }
  if (!asText && !isDecimal(value)) {
    reason = "not a number: " + value;
    return false;
  }
  // Appended piece by piece: GCC 12 warns falsely on "$" + a temporary.
  std::string address = "$";
  address += columnLetters(column);
  address += '$';
  address += std::to_string(row);
  if (!dispatch(".uno:GoToCell", stringArgument("ToPoint", address), reason)) return false;
  // A text cell takes whatever it is given literally, so a name that looks
  // like a formula or a number stays the name.
  if (asText && !dispatch(".uno:NumberFormatValue", textFormatArgument, reason)) return false;
  return dispatch(".uno:EnterString", stringArgument("StringName", value), reason);
}

bool OfficeSession::exportPdf(const std::string& path, std::string& reason) {
  if (!document_) {
    reason = "no workbook is open";
    return false;
  }
  if (!document_->pClass->saveAs(document_, fileUrl(path).c_str(), "pdf", nullptr)) {
    reason = takeError(office_);
    return false;
  }
  return true;
}

bool OfficeSession::saveXls(const std::string& path, std::string& reason) {
  if (!document_) {
    reason = "no workbook is open";
    return false;
  }
  if (!document_->pClass->saveAs(document_, fileUrl(path).c_str(), "xls", nullptr)) {
    reason = takeError(office_);
    return false;
  }
  return true;
}

void OfficeSession::close() {
  if (!document_) return;
  document_->pClass->destroy(document_);
  document_ = nullptr;
}

void OfficeSession::shutdown() {
  close();
  if (!office_) return;
  office_->pClass->destroy(office_);
  office_ = nullptr;
}
