#ifndef ZARNEL_CORE_PLATFORM_TEMPORARY_DIRECTORY_H_
#define ZARNEL_CORE_PLATFORM_TEMPORARY_DIRECTORY_H_

#include <string>
#include <string_view>

namespace zarnel {

// The operating system's temporary folder for an environment whose TMPDIR
// has the value tmpdir (empty when it is not set): tmpdir when it is not
// empty, else "/tmp". Pure.
std::string temporaryDirectoryFor(std::string_view tmpdir);

// The same for this process's own TMPDIR. Reads the environment, so it must
// not run while another thread changes it.
std::string systemTemporaryDirectory();

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_TEMPORARY_DIRECTORY_H_
