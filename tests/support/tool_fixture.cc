/*
 * Supplies what tests need around them: temporary folders, small media files, tools run to
 * completion, a proxy environment, and a view of processes and descriptors taken from /proc.
 * makeMedia and streamTypes work through runTool, while the process scans and the descriptor count
 * work through folderEntries. What /proc shows is a snapshot; a process that ends between the
 * listing and the reading of its stat file is passed over.
 */
#include "tests/support/tool_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/platform/subprocess.h"
#include "core/platform/temporary_directory.h"

namespace zarnel::testing {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = systemTemporaryDirectory() + "/zarnel-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the real
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // With an error_code a failed removal is ignored; the other overload would throw out of the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

// argv must not be empty, as its first entry is the program. Text is appended to output, so what
// the caller already had there stays.
int runTool(const std::vector<std::string>& argv, std::string* output) {
  auto child = Subprocess::launch({argv.front(), {argv.begin() + 1, argv.end()},
                                   output ? OutputTarget::pipe() : OutputTarget::null(),
                                   OutputTarget::null()});
  // The pipe is read to its end before the wait: a child that fills a pipe nobody reads would
  // block and never exit.
  if (output) {
    char buffer[4096];
    ssize_t n;
    while ((n = child->read(buffer, sizeof(buffer))) > 0) output->append(buffer, static_cast<size_t>(n));
  }
  return child->wait();
}

// name picks the recipe and is also the file's path below folder; a name without a recipe throws
// before any tool runs.
std::string makeMedia(const std::string& folder, std::string_view name) {
  const std::string path = folder + "/" + std::string(name);
  std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  // Adds two generated inputs, the picture as input 0 and a tone as input 1, which is why the DASH
  // recipe maps 0:v and 1:a. At 15 frames a second, video(2, ...) asks for 30 frames.
  auto video = [&](int seconds, const char* size) {
    std::string d = std::to_string(seconds);
    for (const std::string& a : {std::string("-f"), std::string("lavfi"), std::string("-i"),
                                 "testsrc=size=" + std::string(size) + ":rate=15:duration=" + d,
                                 std::string("-f"), std::string("lavfi"), std::string("-i"),
                                 "sine=frequency=440:duration=" + d}) {
      ffmpeg.push_back(a);
    }
  };
  if (name == "clip.mp4" || name == "long.mp4") {
    video(name == "clip.mp4" ? 2 : 8, name == "clip.mp4" ? "160x120" : "320x240");
    for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                          "aac", "-b:a", "64k", "-movflags", "+faststart"}) {
      ffmpeg.push_back(a);
    }
  } else if (name == "clip.webm") {
    video(2, "160x120");
    for (const char* a : {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a",
                          "libopus"}) {
      ffmpeg.push_back(a);
    }
  } else if (name == "audio.m4a") {
    for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"}) {
      ffmpeg.push_back(a);
    }
  } else if (name == "garbage.mp4") {
    // The fixed seed gives the same bytes on every run. This branch writes the file itself and
    // returns without needing ffmpeg.
    std::mt19937 random(7);
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out.put(static_cast<char>(random()));
    return path;
  } else if (name == "dash/manifest.mpd") {
    // ffmpeg puts the manifest and its segments into this folder but does not create it.
    std::filesystem::create_directories(folder + "/dash");
    video(2, "160x120");
    for (const char* a : {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "dash", "-seg_duration",
                          "1"}) {
      ffmpeg.push_back(a);
    }
  } else {
    throw std::invalid_argument("unknown media");
  }
  // The path comes last because ffmpeg applies output options to the file named after them.
  ffmpeg.push_back(path);
  if (runTool(ffmpeg) != 0) throw std::runtime_error("ffmpeg could not make " + path);
  return path;
}

std::string streamTypes(const std::string& path) {
  std::string out;
  runTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
           "csv=p=0", path},
          &out);
  // Joins ffprobe's lines with commas: "video\naudio\n" becomes "video,audio," and then
  // "video,audio". If ffprobe prints nothing, the result is empty.
  std::string joined;
  for (char c : out) joined += c == '\n' ? ',' : c;
  if (!joined.empty() && joined.back() == ',') joined.pop_back();
  return joined;
}

// Changes the environment of the test process itself and does not put it back, so later tests in
// the process see it too. Call it while no other thread is using the environment. The variables
// cleared first could exempt a host or name another proxy.
void routeToolsThrough(const std::string& proxy, const std::string& home) {
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "https_proxy",
                           "HTTPS_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  // yt-dlp looks for its user configuration here under HOME. With --simulate in it, a run that
  // honours the file downloads no video.
  std::filesystem::create_directories(home + "/.config/yt-dlp");
  std::ofstream(home + "/.config/yt-dlp/config") << "--simulate\n";
}

namespace {

std::vector<std::string> statFields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The command name stands in parentheses and may contain spaces or parentheses itself, so
  // splitting starts after the last one: "12 (a) b) S 1 12" gives S, 1, 12.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::string rest = line.substr(close + 2);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t space = rest.find(' ', pos);
    if (space == std::string::npos) space = rest.size();
    fields.push_back(rest.substr(pos, space - pos));
    pos = space + 1;
  }
  return fields;  // [0] state, [1] ppid, [2] pgrp
}

template <typename Match>
std::vector<pid_t> processesWhere(Match match) {
  std::vector<pid_t> pids;
  for (const std::string& entry : folderEntries("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> fields = statFields(entry);
    // A process that has gone yields no fields. The size check drops it and also lets match read
    // f[1] and f[2].
    if (fields.size() > 2 && match(fields)) pids.push_back(std::stoi(entry));
  }
  return pids;
}

}  // namespace

// Finds direct children only, not grandchildren. A child that has exited still counts until it is
// reaped.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::string wanted = std::to_string(parent);
  return processesWhere([&](const std::vector<std::string>& f) { return f[1] == wanted; });
}

std::vector<pid_t> childPids() { return childrenOf(::getpid()); }

// Zombies are included here, unlike in groupGoneWithin.
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::string group = std::to_string(pgid);
  return processesWhere([&](const std::vector<std::string>& f) { return f[2] == group; });
}

// A killed process stays listed in state Z until its parent reaps it, so zombies count as gone.
// The group is checked before the deadline, so even a limit of zero looks once.
bool groupGoneWithin(pid_t pgid, std::chrono::milliseconds limit) {
  std::string group = std::to_string(pgid);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool alive = !processesWhere([&](const std::vector<std::string>& f) {
                    return f[2] == group && f[0] != "Z";
                  }).empty();
    if (!alive) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reading the folder opens a descriptor that is listed too, hence the minus one: with 0, 1 and 2
// open there are four entries and the result is 3.
int openDescriptorCount() { return static_cast<int>(folderEntries("/proc/self/fd").size()) - 1; }

// A folder that cannot be opened looks the same as an empty one. Sorting gives a stable result,
// since readdir promises no order.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zarnel::testing
