#ifndef ZARNEL_CORE_PLATFORM_DESKTOP_REVEAL_H_
#define ZARNEL_CORE_PLATFORM_DESKTOP_REVEAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/desktop_launcher.h"

namespace zarnel {

// Shows a file in the desktop's file manager through launcher: asks the
// session's org.freedesktop.FileManager1 service (ShowItems, through gdbus)
// and, when that fails, opens the containing folder with xdg-open. Both are
// looked up in PATH. Returns at once: true when the first command started
// and is still running right after its start; false when none started,
// also when the launcher's limit of running commands is reached.
// Thread-safe.
bool revealInFileManager(const std::string& path, DesktopLauncher& launcher);

// folder + "/" + filename, with "." and ".." resolved lexically (the file
// system is not consulted); nothing when the result does not lie inside the
// standardized folder. Pure.
std::optional<std::string> revealTarget(std::string_view folder, std::string_view filename);

// "file://" + the absolute path with every byte percent-encoded except the
// unreserved characters (A-Z a-z 0-9 - . _ ~) and "/". Pure.
std::string fileURI(std::string_view absolutePath);

// The first entry of the colon-separated searchPath that holds an
// executable regular file called name (empty entries mean the current
// folder); nothing when there is none.
std::optional<std::string> findExecutable(std::string_view name, std::string_view searchPath);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_DESKTOP_REVEAL_H_
