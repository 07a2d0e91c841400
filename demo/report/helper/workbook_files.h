#pragma once
// The files the helper keeps beside a workbook and for itself.
#include <string>

// The office marks an open document with a lock file beside it; one left
// by a killed helper names our profile and blocks nothing but our own save.
enum class LockOwner { none, ours, someoneElse };
LockOwner workbookLockOwner(const std::string& workbook, const std::string& profileDir);
bool removeWorkbookLock(const std::string& workbook);

// A save goes to a file beside the workbook first and then replaces it in
// one rename, so a helper killed while saving leaves the workbook whole.
std::string pendingSavePath(const std::string& workbook);
bool replaceWorkbook(const std::string& saved, const std::string& workbook, std::string& reason);

// The profile folder this helper may use. The shared one is held with a lock
// for the helper's lifetime; when another helper holds it, a private
// temporary one is made and removed again at the end.
class ProfileLease {
 public:
  ProfileLease() = default;
  ProfileLease(const ProfileLease&) = delete;
  ProfileLease& operator=(const ProfileLease&) = delete;
  ~ProfileLease();

  bool acquire(const std::string& sharedDir, std::string& reason);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int lockFd_ = -1;
  bool temporary_ = false;
};

// An absolute path for a path given relative to the working directory.
std::string absolutePath(const std::string& path);
