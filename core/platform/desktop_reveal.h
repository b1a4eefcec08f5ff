#ifndef ZARNEL_CORE_PLATFORM_DESKTOP_REVEAL_H_
#define ZARNEL_CORE_PLATFORM_DESKTOP_REVEAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/desktop_launcher.h"

namespace zarnel {

// The file actions a person asks the desktop for, started through launcher
// (whose limit they share). The commands are looked up in the launcher's
// search path. Each returns
// at once: true when the command it started is still running right after
// its start; false when none started, also when the launcher's limit of
// running commands is reached. When the first command cannot start, or ends
// in failure, the second is run instead. Thread-safe.

// Shows a file in the desktop's file manager: asks the session's
// org.freedesktop.FileManager1 service (ShowItems, through gdbus), else
// opens the containing folder with xdg-open.
bool revealInFileManager(const std::string& path, DesktopLauncher& launcher);

// Opens a file in the person's default application for its type: xdg-open,
// else "gio open".
bool openWithDefaultApplication(const std::string& path, DesktopLauncher& launcher);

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
