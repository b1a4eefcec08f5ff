#include "core/platform/desktop_reveal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "core/platform/file_path.h"

namespace zarnel {
namespace {

std::vector<std::string> showItemsArguments(const std::string& path) {
  return {"call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
          "--object-path", "/org/freedesktop/FileManager1", "--method",
          "org.freedesktop.FileManager1.ShowItems",
          // A GVariant string array; the encoded URI holds no quote or
          // backslash that would need escaping.
          "['" + fileURI(path) + "']", ""};
}

std::string containingFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct DesktopCommand {
  std::optional<std::string> executable;  // nothing when not installed
  std::vector<std::string> arguments;
};

// The installed ones of commands, in order, each with its output going
// nowhere.
std::vector<LaunchOptions> installed(std::initializer_list<DesktopCommand> commands) {
  std::vector<LaunchOptions> found;
  for (const DesktopCommand& command : commands) {
    if (!command.executable) continue;
    LaunchOptions& options = found.emplace_back();
    options.executable = *command.executable;
    options.arguments = command.arguments;
    options.stdoutTarget = OutputTarget::null();
    options.stderrTarget = OutputTarget::null();
  }
  return found;
}

}  // namespace

std::optional<std::string> revealTarget(std::string_view folder, std::string_view filename) {
  std::string target = standardizePath(std::string(folder) + "/" + std::string(filename));
  if (!isInsideFolder(target, folder)) return std::nullopt;
  return target;
}

std::string fileURI(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char c : absolutePath) {
    unsigned char b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

std::optional<std::string> findExecutable(std::string_view name, std::string_view searchPath) {
  for (size_t start = 0; start <= searchPath.size();) {
    size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string directory(searchPath.substr(start, end - start));
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool revealInFileManager(const std::string& path, DesktopLauncher& launcher) {
  const std::string& paths = launcher.searchPath();
  return launcher.launch(
      installed({{findExecutable("gdbus", paths), showItemsArguments(path)},
                 {findExecutable("xdg-open", paths), {containingFolder(path)}}}));
}

bool openWithDefaultApplication(const std::string& path, DesktopLauncher& launcher) {
  const std::string& paths = launcher.searchPath();
  return launcher.launch(installed({{findExecutable("xdg-open", paths), {path}},
                                    {findExecutable("gio", paths), {"open", path}}}));
}

}  // namespace zarnel
