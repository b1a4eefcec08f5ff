#include "app/runtime_config.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/policy/ascii_text.h"
#include "core/tools/deno_provider.h"
#include "core/tools/tool_store.h"
#include "core/tools/yt_dlp_release.h"

extern char** environ;

namespace zarnel {
namespace {

std::optional<std::string> variable(const ProcessFacts& facts, const std::string& name) {
  auto it = facts.environment.find(name);
  if (it == facts.environment.end()) return std::nullopt;
  return it->second;
}

std::string absolute(const std::string& path, const std::string& currentDirectory) {
  if (!path.empty() && path[0] == '/') return path;
  if (path.empty()) return currentDirectory;
  return currentDirectory + "/" + path;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return "/";
  slash = path.rfind('/', slash);
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string homeDirectory(const ProcessFacts& facts) {
  std::optional<std::string> home = variable(facts, "HOME");
  if (home && !home->empty()) return *home;
  if (facts.passwordHome && !facts.passwordHome->empty()) return *facts.passwordHome;
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path (the
// others are to be ignored), else the default under home.
std::string xdgBaseDirectory(const ProcessFacts& facts, const std::string& name,
                             const std::string& fallback) {
  std::optional<std::string> value = variable(facts, name);
  return value && !value->empty() && (*value)[0] == '/' ? *value : fallback;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/…" or an absolute path.
std::optional<std::string> xdgDownloadDirectory(const ProcessFacts& facts,
                                                const std::string& home) {
  std::string folder = xdgBaseDirectory(facts, "XDG_CONFIG_HOME", home + "/.config");
  std::ifstream file(folder + "/user-dirs.dirs");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(file, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value;
    bool closed = false;
    for (size_t i = start + kKey.size(); i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      found = home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    }
  }
  return found;
}

// The downloader's reading of the environment (Python's urllib): first
// every non-empty <scheme>_proxy in any case, then those whose name ends in
// lower-case "_proxy" again, where an empty one cancels.
std::string proxySetting(const ProcessFacts& facts, const std::string& scheme) {
  const std::string wanted = scheme + "_proxy";
  std::string value;
  for (const auto& [name, text] : facts.environment) {
    if (asciiLowercase(name) == wanted && !text.empty()) value = text;
  }
  if (scheme == "http" && facts.environment.contains("REQUEST_METHOD")) value.clear();
  for (const auto& [name, text] : facts.environment) {
    if (name.ends_with("_proxy") && asciiLowercase(name) == wanted) value = text;
  }
  return value;
}

}  // namespace

ProcessFacts ProcessFacts::current() {
  ProcessFacts facts;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    facts.environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n > 0 && static_cast<size_t>(n) < buffer.size()) {
    facts.executablePath = std::string(buffer.data(), static_cast<size_t>(n));
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (std::getline(cmdline, first, '\0') && !first.empty()) facts.argv0 = first;
  if (::getcwd(buffer.data(), buffer.size()) != nullptr) facts.currentDirectory = buffer.data();
  struct passwd entry;
  struct passwd* result = nullptr;
  std::vector<char> scratch(16384);
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    facts.passwordHome = result->pw_dir;
  }
  return facts;
}

RuntimeConfig resolveRuntimeConfig(const ProcessFacts& facts) {
  RuntimeConfig config;
  if (facts.executablePath && !facts.executablePath->empty()) {
    config.resourceDirectory = parentOf(*facts.executablePath);
  } else if (facts.argv0 && !facts.argv0->empty()) {
    config.resourceDirectory = parentOf(absolute(*facts.argv0, facts.currentDirectory));
  } else {
    config.resourceDirectory = facts.currentDirectory;
  }
  auto tool = [&](const char* name, const char* fileName) {
    std::optional<std::string> value = variable(facts, name);
    return absolute(value ? *value : config.resourceDirectory + "/" + fileName,
                    facts.currentDirectory);
  };
  config.ytDlp = tool("ZARNEL_VIDEO_YTDLP", "yt-dlp");
  config.bundledYtDlp = absolute(config.resourceDirectory + "/yt-dlp", facts.currentDirectory);
  if (variable(facts, "ZARNEL_VIDEO_YTDLP")) config.ytDlpOverride = config.ytDlp;
  config.ffmpeg = tool("ZARNEL_VIDEO_FFMPEG", "ffmpeg");
  config.toolBox = tool("ZARNEL_VIDEO_TOOL_BOX", "zarnel-tool-box");
  std::string home = homeDirectory(facts);
  std::string downloads = xdgDownloadDirectory(facts, home).value_or(home + "/Downloads");
  config.downloads = downloads + "/Zarnel 视频";
  config.historyFile = xdgBaseDirectory(facts, "XDG_STATE_HOME", home + "/.local/state") +
                       "/zarnel-video-engine/jobs.json";
  // https falls back to http, then both to all (yt-dlp since its 2023
  // networking rework; Debian's 2023.03.04 reads no all_proxy).
  config.httpProxy = proxySetting(facts, "http");
  config.httpsProxy = proxySetting(facts, "https");
  if (config.httpsProxy.empty()) config.httpsProxy = config.httpProxy;
  const std::string all = proxySetting(facts, "all");
  if (config.httpProxy.empty()) config.httpProxy = all;
  if (config.httpsProxy.empty()) config.httpsProxy = all;

  config.toolFolder = toolFolder(variable(facts, "XDG_DATA_HOME"), home);
  config.ytDlpReleases = variable(facts, "ZARNEL_VIDEO_YTDLP_RELEASES")
                             .value_or(std::string(kOfficialYtDlpReleaseURL));
  std::string automatic = variable(facts, "ZARNEL_VIDEO_AUTO_UPDATE").value_or("");
  for (const char* off : {"0", "false", "no", "off"}) {
    if (automatic == off) config.automaticUpdates = false;
  }
  std::string mirror = variable(facts, "ZARNEL_VIDEO_DENO_MIRROR").value_or("");
  while (mirror.ends_with('/')) mirror.pop_back();
  config.denoRegistry = mirror.empty() ? std::string(kOfficialNpmRegistry) : mirror;
  std::optional<std::string> path = variable(facts, "PATH");
  config.searchPath = path && !path->empty() ? *path : "/usr/local/bin:/usr/bin:/bin";
  return config;
}

}  // namespace zarnel
