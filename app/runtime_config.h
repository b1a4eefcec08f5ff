#ifndef ZARNEL_APP_RUNTIME_CONFIG_H_
#define ZARNEL_APP_RUNTIME_CONFIG_H_

#include <map>
#include <optional>
#include <string>

namespace zarnel {

// Everything start-up reads from the process and the system, gathered in one
// place so that resolution can be tested with made-up values.
struct ProcessFacts {
  std::map<std::string, std::string> environment;
  // The running executable as /proc/self/exe names it, when readable.
  std::optional<std::string> executablePath;
  // The first command-line argument, when there is one.
  std::optional<std::string> argv0;
  std::string currentDirectory;
  // The user's home folder from the password database, when known.
  std::optional<std::string> passwordHome;

  // The facts of this process. Never fails: what cannot be read is absent.
  static ProcessFacts current();
};

// Where the engine finds its tools and puts finished files.
struct RuntimeConfig {
  std::string resourceDirectory;
  std::string ytDlp;
  std::string ffmpeg;
  // The program that runs each tool in a box (ZARNEL_VIDEO_TOOL_BOX, else
  // beside the executable).
  std::string toolBox;
  std::string downloads;
  // The file that keeps the jobs across runs.
  std::string historyFile;
  // The person's own proxies for http and https as the downloader reads
  // them; empty for none.
  std::string httpProxy;
  std::string httpsProxy;
  // The tool keeper's settings: the yt-dlp beside the executable, the
  // override when ZARNEL_VIDEO_YTDLP is present, the keeper's folder, the
  // release document, whether checks run by themselves, and the search path
  // for a JavaScript runtime.
  std::string bundledYtDlp;
  std::optional<std::string> ytDlpOverride;
  std::string toolFolder;
  std::string ytDlpReleases;
  bool automaticUpdates = true;
  std::string searchPath;
  // The npm registry the provided Deno comes from: ZARNEL_VIDEO_DENO_MIRROR
  // (a registry's base address, https), else npm's own.
  std::string denoRegistry;
};

// Resource directory: the executable's folder, else the folder of argv0
// (taken relative to the current directory), else the current directory.
// Tools: ZARNEL_VIDEO_YTDLP / ZARNEL_VIDEO_FFMPEG when present (even empty),
// else beside the executable; relative paths count from the current
// directory. Downloads: "Zarnel 视频" inside XDG_DOWNLOAD_DIR of
// user-dirs.dirs ($XDG_CONFIG_HOME, else ~/.config), else ~/Downloads; home
// from HOME, else the password database. History: "jobs.json" in
// "zarnel-video-engine" inside $XDG_STATE_HOME when it is an absolute path,
// else ~/.local/state. Tool keeper: the folder
// "zarnel-video-engine/tools" in $XDG_DATA_HOME (else ~/.local/share); the
// release document from ZARNEL_VIDEO_YTDLP_RELEASES, else yt-dlp's official
// one; automatic checks unless ZARNEL_VIDEO_AUTO_UPDATE is "0", "false",
// "no" or "off"; the search path from PATH, else /usr/local/bin:/usr/bin:/bin;
// the provided Deno's registry from ZARNEL_VIDEO_DENO_MIRROR (trailing
// slashes dropped), else npm's own.
// Proxies: <scheme>_proxy in any letter case, a non-empty one whose name
// ends in lower-case "_proxy" winning and an empty one of those cancelling
// (HTTP_PROXY is ignored when REQUEST_METHOD is set); https falls back to
// http, then both to all_proxy. Reads user-dirs.dirs; otherwise pure.
RuntimeConfig resolveRuntimeConfig(const ProcessFacts& facts);

}  // namespace zarnel

#endif  // ZARNEL_APP_RUNTIME_CONFIG_H_
