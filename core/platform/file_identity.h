#ifndef ZARNEL_CORE_PLATFORM_FILE_IDENTITY_H_
#define ZARNEL_CORE_PLATFORM_FILE_IDENTITY_H_

#include <cstdint>

namespace zarnel {

// Which file an entry names: its device and inode. A file keeps it when it
// is renamed within its file system; another file put at its name has
// another. A plain value.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_FILE_IDENTITY_H_
