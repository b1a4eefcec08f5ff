/*
 * Picks the temporary folder from TMPDIR, treating an unset variable and an empty one alike.
 */
#include "core/platform/temporary_directory.h"

#include <stdlib.h>

namespace zarnel {

std::string temporaryDirectoryFor(std::string_view tmpdir) {
  return tmpdir.empty() ? std::string("/tmp") : std::string(tmpdir);
}

std::string systemTemporaryDirectory() {
  const char* tmpdir = ::getenv("TMPDIR");
  return temporaryDirectoryFor(tmpdir != nullptr ? tmpdir : "");
}

}  // namespace zarnel
