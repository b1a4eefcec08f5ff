#include "core/platform/desktop_reveal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "core/platform/file_path.h"

namespace zarnel {
namespace {

// A command whose output goes nowhere.
LaunchOptions quietCommand(std::string executable, std::vector<std::string> arguments) {
  LaunchOptions options;
  options.executable = std::move(executable);
  options.arguments = std::move(arguments);
  options.stdoutTarget = OutputTarget::null();
  options.stderrTarget = OutputTarget::null();
  return options;
}

std::vector<std::string> showItemsArguments(const std::string& path) {
  return {"call",
          "--session",
          "--timeout",
          "5",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          // A GVariant string array; the encoded URI holds no quote or
          // backslash that would need escaping.
          "['" + fileURI(path) + "']",
          ""};
}

std::string containingFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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
  const char* pathVariable = ::getenv("PATH");
  std::string searchPath = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
  std::vector<LaunchOptions> commands;
  if (std::optional<std::string> gdbus = findExecutable("gdbus", searchPath)) {
    commands.push_back(quietCommand(*gdbus, showItemsArguments(path)));
  }
  if (std::optional<std::string> xdgOpen = findExecutable("xdg-open", searchPath)) {
    commands.push_back(quietCommand(*xdgOpen, {containingFolder(path)}));
  }
  return launcher.launch(std::move(commands));
}

}  // namespace zarnel
