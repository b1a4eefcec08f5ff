#ifndef ZARNEL_TESTS_SUPPORT_TOOL_FIXTURE_H_
#define ZARNEL_TESTS_SUPPORT_TOOL_FIXTURE_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zarnel::testing {

// A fresh folder under $TMPDIR (else /tmp), removed with its contents.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Generates media with the real FFmpeg into folder and returns its path:
// "clip.mp4" (H.264 + AAC), "long.mp4" (the same, 8 s and larger),
// "clip.webm" (VP9 + Opus), "audio.m4a" (AAC only), "garbage.mp4" (random
// bytes), "dash/manifest.mpd" (separate video and audio representations).
std::string makeMedia(const std::string& folder, std::string_view name);

// Runs argv[0] with the rest as arguments; returns the exit status and
// stores stdout in output when given.
int runTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// The codec types ffprobe finds in a file, e.g. "video,audio".
std::string streamTypes(const std::string& path);

// Sends the tools' http traffic to proxy (http://127.0.0.1:port) and points
// HOME at home, whose downloader configuration says --simulate: the engine
// must ignore it.
void routeToolsThrough(const std::string& proxy, const std::string& home);

// Pids of this process's living and unreaped children.
std::vector<pid_t> childPids();
// Pids of parent's living and unreaped children.
std::vector<pid_t> childrenOf(pid_t parent);
// Pids of processes in process group pgid, zombies included.
std::vector<pid_t> groupMembers(pid_t pgid);
// Polls until no process of group pgid is alive any more, for at most limit.
// A signalled group dies asynchronously, and its orphans are reaped by init
// in their own time, so "gone" means dead: a zombie counts as gone.
bool groupGoneWithin(pid_t pgid, std::chrono::milliseconds limit);
// Number of open descriptors of this process.
int openDescriptorCount();
// Names in folder (no "." or ".."), sorted.
std::vector<std::string> folderEntries(const std::string& folder);

// Path of a script under tests/jobs/fake_tools (for test executables, which
// define ZARNEL_SOURCE_DIR).
#ifdef ZARNEL_SOURCE_DIR
inline std::string fakeTool(std::string_view name) {
  return std::string(ZARNEL_SOURCE_DIR) + "/tests/jobs/fake_tools/" + std::string(name);
}
#endif

// The box program as built beside the engine.
#ifdef ZARNEL_BINARY_DIR
inline std::string toolBoxProgram() { return std::string(ZARNEL_BINARY_DIR) + "/bin/zarnel-tool-box"; }
#endif

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_TOOL_FIXTURE_H_
