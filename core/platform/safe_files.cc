#include "core/platform/safe_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/platform/error.h"

namespace zarnel {
namespace {

constexpr std::string_view kCannotCreateFile = "无法创建临时文件";
constexpr std::string_view kCannotWriteFile = "无法写入临时文件";
constexpr std::string_view kCannotOpenFolder = "无法打开下载文件夹";
constexpr std::string_view kCannotCreateFolder = "无法创建下载用的临时文件夹";
constexpr std::string_view kMoveFailed = "无法将下载的文件移入下载文件夹";
constexpr std::string_view kCannotLock = "无法锁定文件";

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// True when `name` in folder is, without following a link, the file open
// at fd.
bool namesOpenFile(int folder, const std::string& name, int fd) {
  struct stat named, open;
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && identityOf(named) == identityOf(open);
}

// "a/b/c.mp4" as the folder part "a/b" and the last name "c.mp4".
std::pair<std::string_view, std::string> splitLast(std::string_view relative) {
  size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(relative)};
  return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

int openChildFolder(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the folder at fd, following no link; failures are ignored.
std::vector<std::string> entryNames(int fd) {
  std::vector<std::string> names;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  // The copy shares fd's reading position, which an earlier listing moved.
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

void clearFolder(int fd) {
  for (const std::string& name : entryNames(fd)) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFD child(openChildFolder(fd, name));
      if (child.valid()) clearFolder(child.get());
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
}

// Renames without replacing: renameat2 where the file system supports it,
// else link + unlink, which refuses an existing name just the same.
int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(fromFolder, from.c_str(), 0);
  return 0;
}

}  // namespace

UniqueFD createFreshFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errnoError(kCannotCreateFile, errno);
  UniqueFD fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw errnoError(kCannotCreateFile, errno);
  return fd;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw errnoError(kCannotWriteFile, n < 0 ? errno : ENOSPC);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> readRegularFileTail(const std::string& path, std::size_t limit) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t offset = st.st_size > static_cast<off_t>(limit) ? st.st_size - static_cast<off_t>(limit) : 0;
  std::string data;
  char buffer[16384];
  while (data.size() < limit) {
    ssize_t n = ::pread(fd.get(), buffer, std::min(sizeof(buffer), limit - data.size()), offset);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

std::optional<UniqueFD> holdLockFile(const std::string& path) {
  // Non-blocking, so that a FIFO planted at the name cannot stall the open.
  UniqueFD fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) throw errnoError(kCannotLock, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw errnoError(kCannotLock, errno);
  if (!S_ISREG(st.st_mode)) throw errnoError(kCannotLock, EINVAL);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw errnoError(kCannotLock, errno);
  }
  return fd;
}

OpenFolder OpenFolder::open(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw errnoError(kCannotOpenFolder, errno);
  return OpenFolder(std::move(fd));
}

OpenFolder OpenFolder::createChild(const std::string& name) const {
  if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0) throw errnoError(kCannotCreateFolder, errno);
  UniqueFD child(openChildFolder(fd_.get(), name));
  if (!child.valid()) throw errnoError(kCannotCreateFolder, errno);
  return OpenFolder(std::move(child));
}

OpenFolder OpenFolder::createHeldChild(const std::string& name) const {
  OpenFolder child = createChild(name);
  int locked;
  do {
    locked = ::flock(child.fd(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) throw errnoError(kCannotCreateFolder, errno);
  // A sweep that found the folder before it was locked here held it while
  // removing it: then the name no longer leads to it.
  if (!namesOpenFile(fd_.get(), name, child.fd())) throw errnoError(kCannotCreateFolder, ENOENT);
  return child;
}

OpenFolder OpenFolder::descend(std::string_view relative, bool create) const {
  UniqueFD current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) throw errnoError(kCannotOpenFolder, errno);
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string name(relative.substr(start, slash - start));
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") throw errnoError(kCannotOpenFolder, EINVAL);
    if (create && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      throw errnoError(kCannotCreateFolder, errno);
    }
    UniqueFD next(openChildFolder(current.get(), name));
    if (!next.valid()) throw errnoError(kCannotOpenFolder, errno);
    current = std::move(next);
  }
  return OpenFolder(std::move(current));
}

std::optional<FileIdentity> OpenFolder::regularFileIdentity(std::string_view relative) const {
  auto [folder, name] = splitLast(relative);
  try {
    OpenFolder parent = descend(folder, false);
    struct stat st;
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    return identityOf(st);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

bool OpenFolder::holdsRegularFile(std::string_view relative) const {
  return regularFileIdentity(relative).has_value();
}

void OpenFolder::removeQuietly(std::string_view relative) const {
  auto [folder, name] = splitLast(relative);
  try {
    ::unlinkat(descend(folder, false).fd(), name.c_str(), 0);
  } catch (const EngineError&) {
  }
}

void OpenFolder::clear() const { clearFolder(fd_.get()); }

std::vector<std::string> OpenFolder::entries() const { return entryNames(fd_.get()); }

void OpenFolder::removeChildTree(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(fd_.get(), name.c_str(), 0);
    return;
  }
  UniqueFD child(openChildFolder(fd_.get(), name));
  if (child.valid()) clearFolder(child.get());
  ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
}

bool OpenFolder::removeChildUnlessHeld(const std::string& name) const {
  UniqueFD child(openChildFolder(fd_.get(), name));
  struct stat st;
  if (!child.valid() || ::fstat(child.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (::flock(child.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Locked here: the name must still lead to the folder locked.
  if (!namesOpenFile(fd_.get(), name, child.get())) return false;
  clearFolder(child.get());
  return ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

std::string OpenFolder::moveInto(std::string_view relative, const OpenFolder& target,
                                 const std::string& name, FileIdentity* moved) const {
  auto [folder, leaf] = splitLast(relative);
  OpenFolder source = descend(folder, false);
  struct stat st;
  if (::fstatat(source.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw errnoError(kMoveFailed, errno);
  }
  if (!S_ISREG(st.st_mode)) throw errnoError(kMoveFailed, EINVAL);
  if (moved != nullptr) *moved = identityOf(st);
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot);
  const std::string extension = name.substr(dot);
  for (int n = 1; n <= 1000; ++n) {
    std::string candidate =
        n == 1 ? name : stem + " (" + std::to_string(n) + ")" + extension;
    int err = renameNoReplace(source.fd(), leaf, target.fd(), candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) throw errnoError(kMoveFailed, err);
  }
  throw errnoError(kMoveFailed, EEXIST);
}

}  // namespace zarnel
