#include "core/jobs/job_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/error.h"
#include "core/platform/file_path.h"
#include "core/platform/unique_fd.h"

namespace zarnel {

std::string temporaryFilePath(std::string_view temporaryDirectory, std::string_view id,
                              std::string_view suffix) {
  std::string path(temporaryDirectory);
  if (path.empty() || path.back() != '/') path += '/';
  path += "zarnel-video-";
  path += id;
  path += suffix;
  return path;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

void writeWholeFile(const std::string& path, std::string_view data) {
  UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw errnoError("无法创建临时文件", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw errnoError("无法写入临时文件", n < 0 ? errno : ENOSPC);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void removeFileQuietly(const std::string& path) { ::unlink(path.c_str()); }

TemporaryFile::~TemporaryFile() { removeFileQuietly(path_); }

namespace {

constexpr std::string_view kMoveFailed = "无法将下载的文件移入下载文件夹";

// Renames without replacing: renameat2 where the file system supports it,
// else link + unlink, which refuses an existing name just the same.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string moveWithoutReplacing(const std::string& source, const std::string& folder) {
  std::string name = source.substr(source.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot);
  const std::string extension = name.substr(dot);
  std::string base = folder;
  if (base.empty() || base.back() != '/') base += '/';
  for (int n = 1; n <= 1000; ++n) {
    std::string target = base;
    if (n == 1) {
      target.append(name);
    } else {
      target.append(stem).append(" (").append(std::to_string(n)).append(")").append(extension);
    }
    int err = renameNoReplace(source, target);
    if (err == 0) return target;
    if (err != EEXIST) throw errnoError(kMoveFailed, err);
  }
  throw errnoError(kMoveFailed, EEXIST);
}

namespace {

constexpr std::string_view kStagingPrefix = ".zarnel-";

}  // namespace

std::string stagingFolderPath(std::string_view downloads, std::string_view id) {
  std::string path(downloads);
  if (path.empty() || path.back() != '/') path += '/';
  path += kStagingPrefix;
  path += id;
  return path;
}

std::vector<std::string> stagingFolderIds(const std::string& downloads) {
  std::vector<std::string> ids;
  DIR* folder = ::opendir(downloads.c_str());
  if (folder == nullptr) return ids;
  const uid_t user = ::geteuid();
  while (const struct dirent* entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(kStagingPrefix) || name.size() == kStagingPrefix.size()) continue;
    struct stat st;
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) && st.st_uid == user) {
      ids.emplace_back(name.substr(kStagingPrefix.size()));
    }
  }
  ::closedir(folder);
  return ids;
}

void removeStagingFolder(std::string_view downloads, std::string_view id) {
  std::error_code ignored;
  std::filesystem::remove_all(stagingFolderPath(downloads, id), ignored);
}

StagingFolder::StagingFolder(const std::string& downloads, std::string_view id)
    : path_(stagingFolderPath(downloads, id)) {
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
    throw errnoError("无法创建下载用的临时文件夹", errno);
  }
}

StagingFolder::~StagingFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zarnel
