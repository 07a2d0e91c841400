// varnel-report: fills a spreadsheet for the demo, one request per line on
// standard input (see report_protocol.h). The office runs in this process
// only, so the demo can end it whenever it stops answering.
#include "office_session.h"
#include "report_protocol.h"
#include "workbook_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* const defaultOffice = "/usr/lib/libreoffice/program";

// Uses XDG_CACHE_HOME only when it is an absolute path; otherwise HOME plus /.cache, or
// /tmp/.cache when HOME is unset or empty.
std::string defaultProfile() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base;
  if (cache && *cache == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.cache";
  }
  return base + "/varnel/office-profile";
}

class Channel {
 public:
  // The office writes its diagnostics to standard output as well; the
  // answers get a descriptor of their own and the office gets standard error.
  Channel() {
    int fd = dup(STDOUT_FILENO);
    out_ = fdopen(fd, "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  // Each answer is one line, flushed at once because the demo waits for that line before it sends
  // its next request.
  void answer(const std::vector<std::string>& words) {
    std::fputs((report_protocol::join(words) + "\n").c_str(), out_);
    std::fflush(out_);
  }
  void ok() { answer({"ok"}); }
  void error(const std::string& what, const std::string& reason) { answer({"error", what, reason}); }

 private:
  FILE* out_;
};

struct Options {
  std::string office = defaultOffice;
  std::string profile = defaultProfile();
};

// Every option takes a value, so a trailing name without one fails, as does any unknown name; the
// profile path is made absolute, the office path is kept as given.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    if (name == "--office") {
      options.office = argv[++i];
    } else if (name == "--profile") {
      options.profile = absolutePath(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

class Helper {
 public:
  Helper(Channel& channel, OfficeSession& office, const std::string& profile)
      : channel_(channel), office_(office), profile_(profile) {}

  // False when the demo asked to quit.
  bool handle(const std::vector<std::string>& words) {
    // words is never empty here, because main rejects an empty or blank first word before calling
    // handle.
    const std::string& verb = words[0];
    std::string reason;
    if (verb == "open" && words.size() == 2) {
      openWorkbook(absolutePath(words[1]));
    } else if (verb == "cell" && words.size() == 5 && (words[3] == "number" || words[3] == "text")) {
      if (office_.setCell(std::atoi(words[1].c_str()), std::atoi(words[2].c_str()), words[3] == "text", words[4],
                          reason))
        channel_.ok();
      else
        channel_.error("cell", reason);
    } else if (verb == "pdf" && words.size() == 2) {
      if (office_.exportPdf(absolutePath(words[1]), reason))
        channel_.ok();
      else
        channel_.error("pdf", reason);
    } else if (verb == "save" && words.size() == 1) {
      save();
    } else if (verb == "close" && words.size() == 1) {
      // Answers ok even when no workbook was open, since closing nothing has nothing to fail.
      office_.close();
      channel_.ok();
    } else if (verb == "quit" && words.size() == 1) {
      // The demo's last request: ok bye is sent and the loop in main stops, which leads to the
      // office's shutdown.
      office_.close();
      channel_.answer({"ok", "bye"});
      return false;
    } else {
      channel_.error("request", "not understood: " + verb);
    }
    return true;
  }

 private:
  // The previous document is closed and forgotten first, so a failed open leaves no workbook that
  // save could write; readOnly_ is worked out again from the lock file for each open.
  void openWorkbook(const std::string& path) {
    office_.close();
    workbook_.clear();
    readOnly_ = false;
    switch (workbookLockOwner(path, profile_)) {
      case LockOwner::ours:
        // We hold our profile, so no live helper of ours has it open.
        removeWorkbookLock(path);
        break;
      case LockOwner::someoneElse:
        readOnly_ = true;
        break;
      case LockOwner::none:
        break;
    }
    std::string reason;
    if (!office_.open(path, reason)) {
      channel_.error("workbook", reason);
      return;
    }
    workbook_ = path;
    channel_.ok();
  }

  // Refuses to save with no workbook open, or when another user's lock was found at open time;
  // otherwise the document is written beside the workbook and then renamed over it.
  void save() {
    std::string reason;
    if (workbook_.empty()) {
      channel_.error("save", "no workbook is open");
      return;
    }
    if (readOnly_) {
      channel_.error("save", "the workbook is open elsewhere");
      return;
    }
    const std::string pending = pendingSavePath(workbook_);
    // The rename runs only after the staged save succeeded, so a failed save never touches the
    // workbook.
    if (office_.saveXls(pending, reason) && replaceWorkbook(pending, workbook_, reason))
      channel_.ok();
    else
      channel_.error("save", reason);
  }

  Channel& channel_;
  OfficeSession& office_;
  std::string profile_;
  std::string workbook_;
  bool readOnly_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Made first, so descriptor 1 is already redirected to standard error before the office is
  // loaded, and even the usage error goes out as a protocol answer.
  Channel channel;
  Options options;
  if (!parseOptions(argc, argv, options)) {
    channel.error("office", "usage: varnel-report [--office DIR] [--profile DIR]");
    return 2;
  }
  // Declared before the office so it is destroyed after it; a temporary profile is removed only
  // once the office is gone.
  ProfileLease profile;
  OfficeSession office;
  std::string reason;
  // Exit code 1 for a failed start, 2 for bad options; either way the reason goes out as an office
  // error.
  if (!profile.acquire(options.profile, reason) || !office.start(options.office, profile.dir(), reason)) {
    channel.error("office", reason);
    return 1;
  }
  // The first line the demo waits for; nothing is read from standard input before it.
  channel.answer({"ok", "ready"});

  Helper helper(channel, office, profile.dir());
  std::string line;
  // Ends at end of input or after quit; a line that does not split is answered with an error and
  // reading goes on.
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    if (!report_protocol::split(line, words) || words.empty() || words[0].empty()) {
      channel.error("request", "malformed");
      continue;
    }
    if (!helper.handle(words)) break;
  }
  office.shutdown();
  return 0;
}
