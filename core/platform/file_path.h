#ifndef ZARNEL_CORE_PLATFORM_FILE_PATH_H_
#define ZARNEL_CORE_PLATFORM_FILE_PATH_H_

#include <string>
#include <string_view>

namespace zarnel {

// The path with empty and "." components removed and ".." resolved, by text
// alone (the file system is not consulted); repeated and trailing slashes go
// too. Pure.
std::string standardizePath(std::string_view path);

// True when path, standardized, lies strictly inside folder (standardized),
// by a plain prefix test on folder + "/". Pure.
bool isInsideFolder(std::string_view path, std::string_view folder);

// The folder part of path, by text: "a/b" gives "a", "/b" gives "/", "b"
// gives ".". Pure.
std::string parentFolder(const std::string& path);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_FILE_PATH_H_
