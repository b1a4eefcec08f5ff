#ifndef ZARNEL_CORE_PLATFORM_ATOMIC_FILE_H_
#define ZARNEL_CORE_PLATFORM_ATOMIC_FILE_H_

#include <string>
#include <string_view>

namespace zarnel {

// Replaces the file at path with data so that a reader, also after a crash
// or a power cut, finds either the old content or the whole new one: writes
// a temporary file beside it (mode 0600), flushes it to the disk, renames
// it over path and flushes the folder. The folder must exist. Throws
// EngineError when it cannot, leaving the old file as it was and no
// temporary file behind. A temporary file an earlier write left behind
// (path + "." + six letters or digits, after a crash) is removed first. Thread-safe for different paths; writers of one
// path must take turns.
void replaceFileAtomically(const std::string& path, std::string_view data);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_ATOMIC_FILE_H_
