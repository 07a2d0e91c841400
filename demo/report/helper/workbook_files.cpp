/*
 * Keeps the helper's files on disk: it reads and removes the office's lock file beside a workbook,
 * stages a save beside it and renames it into place, and leases a profile folder with flock. When
 * the shared folder is held elsewhere, a temporary folder is made instead and deleted by the
 * lease's destructor. Paths are split on their last slash.
 */
#include "workbook_files.h"

#include "file_url.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A bare name lies in "."; a path such as "/a.xls" lies in "/".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For example "/w/contract.xls" gives "/w/.~lock.contract.xls#".
std::string lockFilePath(const std::string& workbook) {
  return folderOf(workbook) + "/.~lock." + nameOf(workbook) + "#";
}

// Creates each prefix that ends before a slash, starting after the first character, so "/a/b"
// tries "/a" then "/a/b"; an existing folder counts as made.
bool makeFolders(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    if (mkdir(dir.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// Errors are ignored so the walk goes on and removes as much as it can.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

LockOwner workbookLockOwner(const std::string& workbook, const std::string& profileDir) {
  std::ifstream in(lockFilePath(workbook));
  if (!in) return LockOwner::none;
  std::stringstream text;
  text << in.rdbuf();
  // Fields: user name, system user, host, time, the profile's URL, ending in ';'.
  std::string content = text.str();
  std::string field;
  std::stringstream fields(content.substr(0, content.find(';')));
  // Leaves the fifth field in field, or the last one read when the lock has fewer.
  for (int i = 0; i < 5 && std::getline(fields, field, ','); ++i) {
  }
  const std::string ours = fileUrl(profileDir);
  // The URL must match whole or be followed by '/', so profile "/p" does not claim a lock naming
  // "/p2".
  bool matches = field.compare(0, ours.size(), ours) == 0 && (field.size() == ours.size() || field[ours.size()] == '/');
  return matches ? LockOwner::ours : LockOwner::someoneElse;
}

bool removeWorkbookLock(const std::string& workbook) {
  // A lock that is already gone counts as removed.
  return ::unlink(lockFilePath(workbook).c_str()) == 0 || errno == ENOENT;
}

std::string pendingSavePath(const std::string& workbook) {
  return folderOf(workbook) + "/.~varnel-save." + nameOf(workbook) + "#";
}

bool replaceWorkbook(const std::string& saved, const std::string& workbook, std::string& reason) {
  struct stat original;
  // The staged file takes the workbook's permission bits so the rename keeps them; a failed rename
  // deletes the staged file.
  if (::stat(workbook.c_str(), &original) == 0) ::chmod(saved.c_str(), original.st_mode & 07777);
  if (::rename(saved.c_str(), workbook.c_str()) != 0) {
    reason = "cannot replace " + workbook + ": " + std::strerror(errno);
    ::unlink(saved.c_str());
    return false;
  }
  return true;
}

ProfileLease::~ProfileLease() {
  // FTW_DEPTH deletes contents before their folder; FTW_PHYS does not follow symbolic links out of
  // it.
  if (temporary_ && !dir_.empty()) nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool ProfileLease::acquire(const std::string& sharedDir, std::string& reason) {
  if (makeFolders(sharedDir)) {
    // The lock file sits beside the folder as "<dir>.lock"; its descriptor stays open so the flock
    // lasts for the lease's life, and LOCK_NB makes a second helper fall back at once.
    lockFd_ = ::open((sharedDir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ >= 0 && flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
      dir_ = sharedDir;
      return true;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnel-office-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    reason = "no profile folder: " + std::string(std::strerror(errno));
    return false;
  }
  dir_ = pattern;
  temporary_ = true;
  return true;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  // When the working directory cannot be read, the path is returned unchanged.
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}
