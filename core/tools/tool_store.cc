#include "core/tools/tool_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/platform/atomic_file.h"
#include "core/platform/error.h"
#include "core/platform/safe_files.h"
#include "core/platform/unique_fd.h"

namespace zarnel {
namespace {

std::string cannotSave(const std::string& program) { return "无法保存 " + program + " 的副本"; }

void createFolders(const std::string& path, const std::string& program) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw errnoError(cannotSave(program), ec.value());
}

// The largest file the store reads back (the record, a copy to re-check).
constexpr size_t kLargestFile = 64 << 20;

// Writes bytes to a new file at path and flushes it to the disk, so that a
// rename that follows never publishes an empty or partial file.
void writeNewFile(const std::string& path, std::string_view bytes, mode_t mode,
                  const std::string& program) {
  UniqueFD fd = createFreshFile(path);
  writeAll(fd.get(), bytes);
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    throw errnoError(cannotSave(program), errno);
  }
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Removes the entries of folder whose names start with prefix: what a run
// interrupted mid-write left behind.
void removeLeftovers(const std::string& folder, std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) removeQuietly(entry.path().string());
  }
}

// A version is one name inside the versions' folder, never a path.
bool isVersionName(const std::string& version) {
  return !version.empty() && version != "." && version != ".." &&
         version.find('/') == std::string::npos;
}

// The versions' folder, opened without following a link: whatever else
// stands where it should be (a link to another folder, say) is removed
// itself, never what it names. Nothing when it is not there (and create is
// false) or cannot be opened.
std::optional<OpenFolder> versionsFolder(const std::string& toolFolder, const std::string& program,
                                         bool create) {
  try {
    OpenFolder tools = OpenFolder::open(toolFolder);
    struct stat st;
    if (::fstatat(tools.fd(), program.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr,
                   "Zarnel Video Engine: 工具文件夹中的 %s 不是文件夹（可能是链接），已将其删除。\n",
                   program.c_str());
      tools.removeQuietly(program);
    }
    return tools.descend(program, create);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

}  // namespace

FolderToolStore::FolderToolStore(std::string folder, std::string program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

std::optional<std::string> FolderToolStore::loadRecord() {
  return read(folder_ + "/record.json");
}

void FolderToolStore::saveRecord(std::string_view record) {
  createFolders(folder_, program_);
  replaceFileAtomically(folder_ + "/record.json", record);
}

std::string FolderToolStore::stage(std::string_view bytes) {
  createFolders(folder_, program_);
  removeLeftovers(folder_, ".staging-");
  std::string pattern = folder_ + "/.staging-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw errnoError(cannotSave(program_), errno);
  std::string path = pattern + "/" + program_;
  try {
    writeNewFile(path, bytes, 0755, program_);
  } catch (...) {
    removeQuietly(pattern);
    throw;
  }
  return path;
}

std::string FolderToolStore::install(const std::string& staged, const std::string& version) {
  if (!isVersionName(version)) throw errnoError(cannotSave(program_), EINVAL);
  createFolders(folder_, program_);
  std::optional<OpenFolder> versions = versionsFolder(folder_, program_, true);
  if (!versions) throw errnoError(cannotSave(program_), ENOTDIR);
  // The staged file's own folder becomes the version's folder.
  std::string stagedFolder = std::filesystem::path(staged).parent_path().string();
  versions->removeChildTree(version);
  if (::renameat(AT_FDCWD, stagedFolder.c_str(), versions->fd(), version.c_str()) != 0) {
    throw errnoError(cannotSave(program_), errno);
  }
  return folder_ + "/" + program_ + "/" + version + "/" + program_;
}

void FolderToolStore::discard(const std::string& staged) {
  removeQuietly(std::filesystem::path(staged).parent_path().string());
}

std::optional<std::string> FolderToolStore::installed(const std::string& version) {
  if (!isVersionName(version)) return std::nullopt;
  std::optional<OpenFolder> versions = versionsFolder(folder_, program_, false);
  if (!versions || !versions->holdsRegularFile(version + "/" + program_)) return std::nullopt;
  return folder_ + "/" + program_ + "/" + version + "/" + program_;
}

std::vector<std::string> FolderToolStore::versions() {
  std::vector<std::string> out;
  if (!versionsFolder(folder_, program_, false)) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/" + program_, ec)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

void FolderToolStore::remove(const std::string& version) {
  if (!isVersionName(version)) return;
  if (std::optional<OpenFolder> versions = versionsFolder(folder_, program_, false)) {
    versions->removeChildTree(version);
  }
}

std::optional<std::string> FolderToolStore::read(const std::string& path) {
  return readRegularFileTail(path, kLargestFile);
}

std::string toolFolder(const std::optional<std::string>& xdgDataHome, const std::string& home) {
  std::string dataHome = xdgDataHome && !xdgDataHome->empty() && (*xdgDataHome)[0] == '/'
                             ? *xdgDataHome
                             : home + "/.local/share";
  return dataHome + "/zarnel-video-engine/tools";
}

}  // namespace zarnel
