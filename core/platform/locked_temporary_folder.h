#ifndef ZARNEL_CORE_PLATFORM_LOCKED_TEMPORARY_FOLDER_H_
#define ZARNEL_CORE_PLATFORM_LOCKED_TEMPORARY_FOLDER_H_

#include <string>
#include <string_view>

#include "core/platform/unique_fd.h"

namespace zarnel {

// A private folder for the temporary files of one run of a program, made as
// parent/<prefix>XXXXXX (an unpredictable name, mode 0700) and locked with
// flock for as long as the object lives. The lock is how a later run tells
// a folder in use from one that a killed run left behind: the kernel drops
// it with the process, however the process ends.
//
// Not thread-safe.
class LockedTemporaryFolder {
 public:
  // Throws EngineError when the folder cannot be made or locked.
  LockedTemporaryFolder(const std::string& parent, std::string_view prefix);
  // Removes the folder with everything in it; failures are ignored.
  ~LockedTemporaryFolder();
  LockedTemporaryFolder(const LockedTemporaryFolder&) = delete;
  LockedTemporaryFolder& operator=(const LockedTemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // The folder it was made in.
  const std::string& parent() const { return parent_; }

  // Removes what runs that ended left in parent: this user's folders named
  // prefix* that nobody holds locked, and this user's plain files named
  // prefix*. Touches no other name, nothing of another user, nothing
  // through a symbolic link, and never a folder whose run still holds it.
  // Failures are ignored.
  static void removeLeftovers(const std::string& parent, std::string_view prefix);

 private:
  const std::string parent_;
  std::string name_;
  std::string path_;
  UniqueFD lock_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_LOCKED_TEMPORARY_FOLDER_H_
