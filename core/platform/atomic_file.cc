#include "core/platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/platform/error.h"
#include "core/platform/file_path.h"
#include "core/platform/safe_files.h"
#include "core/platform/unique_fd.h"

namespace zarnel {
namespace {

constexpr std::string_view kCannotSave = "无法保存文件";
constexpr std::string_view kTemplateTail = "XXXXXX";

// Removes the temporary files of earlier writes of path that a crash cut
// short: its name, a dot and the six characters mkostemp chose.
void removeEarlierTemporaries(const std::string& path) {
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parentFolder(path), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kTemplateTail.size() || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c); })) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace

void replaceFileAtomically(const std::string& path, std::string_view data) {
  removeEarlierTemporaries(path);
  std::string temporary = path + "." + std::string(kTemplateTail);
  UniqueFD fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) throw errnoError(kCannotSave, errno);
  try {
    writeAll(fd.get(), data);
    // Without the flush a crash after the rename may leave an empty file.
    if (::fsync(fd.get()) != 0) throw errnoError(kCannotSave, errno);
    if (::close(fd.release()) != 0) throw errnoError(kCannotSave, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw errnoError(kCannotSave, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename lasts once the folder is on the disk; the file is in place
  // either way, so a failure here only loses durability.
  UniqueFD folder(::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

}  // namespace zarnel
