// Files the console writes in the user's own folders. An elevated copy (root started through pkexec) writes them
// with the user's file-system identity, so they stay the user's and no link can lead root elsewhere.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

// The user the user's folders belong to: PKEXEC_UID in an elevated copy, else the effective user.
uid_t UserFilesOwner();

// For its lifetime, this thread's file-system checks and new files are those of the user (setfsuid/setfsgid);
// nothing changes in a process that is not an elevated copy. Scopes nest.
class UserFileIdentity {
 public:
  UserFileIdentity();
  ~UserFileIdentity();
  UserFileIdentity(const UserFileIdentity&) = delete;
  UserFileIdentity& operator=(const UserFileIdentity&) = delete;

 private:
  bool switched_ = false;
  uid_t previousUid_ = 0;
  gid_t previousGid_ = 0;
};

// For its lifetime, this thread's file identity is root's again in a root process that acts as the user for
// files: the machine folder is root's, whoever the user is.
class MachineFileIdentity {
 public:
  MachineFileIdentity();
  ~MachineFileIdentity();
  MachineFileIdentity(const MachineFileIdentity&) = delete;
  MachineFileIdentity& operator=(const MachineFileIdentity&) = delete;

 private:
  bool switched_ = false;
  uid_t previousUid_ = 0;
  gid_t previousGid_ = 0;
};

// Creates the folder and any missing level above it (each new one mode 0700; existing ones keep their mode); true
// when the folder exists as a folder, not a link, afterwards.
bool EnsureUserFolder(const std::filesystem::path& folder);

// Creates or truncates the file inside `folder` and writes `content`; neither the folder nor the file is reached
// through a link. False on any failure.
bool WriteUserFile(const std::filesystem::path& folder, const std::string& name, const std::string& content);
