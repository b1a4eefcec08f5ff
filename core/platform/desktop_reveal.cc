#include "core/platform/desktop_reveal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/error.h"
#include "core/platform/file_path.h"
#include "core/platform/subprocess.h"

namespace zarnel {
namespace {

std::shared_ptr<Subprocess> launch(const std::optional<std::string>& executable,
                                   std::vector<std::string> arguments) {
  if (!executable) return nullptr;
  LaunchOptions options;
  options.executable = *executable;
  options.arguments = std::move(arguments);
  options.stdoutTarget = OutputTarget::null();
  options.stderrTarget = OutputTarget::null();
  try {
    return Subprocess::launch(options);
  } catch (const EngineError&) {
    return nullptr;
  }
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

struct DesktopCommand {
  std::optional<std::string> executable;  // nothing when not installed
  std::vector<std::string> arguments;
};

std::string commandSearchPath() {
  const char* pathVariable = ::getenv("PATH");
  return pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
}

// The one way the engine hands a file to the desktop: starts first (or
// fallback when first cannot start) without waiting; a detached thread
// reaps it and runs fallback when first ended in failure. True when the
// started command is still running right after its start.
bool startDesktopCommand(DesktopCommand first, DesktopCommand fallback) {
  std::shared_ptr<Subprocess> started = launch(first.executable, first.arguments);
  bool startedFallback = false;
  if (!started) {
    started = launch(fallback.executable, fallback.arguments);
    startedFallback = true;
  }
  if (!started) return false;
  bool running = started->isRunning();

  auto waiter = [started, startedFallback, fallback = std::move(fallback)]() mutable {
    int status = started->wait();
    if (status == 0 || startedFallback) return;
    std::shared_ptr<Subprocess> second =
        launch(fallback.executable, std::move(fallback.arguments));
    if (second) second->wait();
  };
  try {
    std::thread(std::move(waiter)).detach();
  } catch (const std::system_error&) {
    // No thread for the waiter: stop the child rather than block the caller
    // or leave it unreaped.
    started->terminate();
    started->wait();
  }
  return running;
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

bool revealInFileManager(const std::string& path) {
  const std::string paths = commandSearchPath();
  return startDesktopCommand({findExecutable("gdbus", paths), showItemsArguments(path)},
                             {findExecutable("xdg-open", paths), {containingFolder(path)}});
}

bool openWithDefaultApplication(const std::string& path) {
  const std::string paths = commandSearchPath();
  return startDesktopCommand({findExecutable("xdg-open", paths), {path}},
                             {findExecutable("gio", paths), {"open", path}});
}

}  // namespace zarnel
