#include "core/platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/platform/error.h"
#include "core/platform/safe_files.h"
#include "core/platform/unique_fd.h"

namespace zarnel {
namespace {

constexpr std::string_view kCannotSave = "无法保存文件";

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void replaceFileAtomically(const std::string& path, std::string_view data) {
  std::string temporary = path + ".XXXXXX";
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
  UniqueFD folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

}  // namespace zarnel
