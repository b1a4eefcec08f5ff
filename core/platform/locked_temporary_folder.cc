#include "core/platform/locked_temporary_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/platform/error.h"
#include "core/platform/safe_files.h"

namespace zarnel {
namespace {

constexpr std::string_view kCannotCreate = "无法创建临时文件夹";

// Opens a folder of this user (never through a link) for locking.
UniqueFD openOwnFolder(int parent, const char* name) {
  UniqueFD fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return UniqueFD();
  return fd;
}

}  // namespace

LockedTemporaryFolder::LockedTemporaryFolder(const std::string& parent, std::string_view prefix)
    : parent_(parent) {
  std::string pattern = parent;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  const size_t nameStart = pattern.size();
  pattern.append(prefix).append("XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw errnoError(kCannotCreate, errno);
  name_ = pattern.substr(nameStart);
  path_ = std::move(pattern);
  lock_ = openOwnFolder(AT_FDCWD, path_.c_str());
  if (!lock_.valid() || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::rmdir(path_.c_str());
    throw errnoError(kCannotCreate, err);
  }
}

LockedTemporaryFolder::~LockedTemporaryFolder() {
  try {
    OpenFolder::open(parent_).removeChildTree(name_);
  } catch (const EngineError&) {
  }
}

void LockedTemporaryFolder::removeLeftovers(const std::string& parent, std::string_view prefix) {
  std::optional<OpenFolder> parentFolder;
  try {
    parentFolder.emplace(OpenFolder::open(parent));
  } catch (const EngineError&) {
    return;
  }
  const int parentFD = parentFolder->fd();
  int listed = ::fcntl(parentFD, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  const uid_t user = ::geteuid();
  std::vector<std::string> folders;
  while (const struct dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    struct stat st;
    if (::fstatat(parentFD, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user) {
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      ::unlinkat(parentFD, entry->d_name, 0);
    } else if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : folders) parentFolder->removeChildUnlessHeld(name);
}

}  // namespace zarnel
