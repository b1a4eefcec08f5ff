#include "tests/support/held_tools.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace zarnel::testing {

HeldTools::HeldTools() {
  ::setenv("ZARNEL_FAKE_DIR", folder_.path().c_str(), 1);
  const std::string record = "echo $$ >> \"$ZARNEL_FAKE_DIR/pids\"\n";
  std::ofstream(folder_.path() + "/probe.sh")
      << record
      << "while [ ! -f \"$ZARNEL_FAKE_DIR/go\" ] && [ -d \"$ZARNEL_FAKE_DIR\" ]; do\n"
         "  sleep 0.01\n"
         "done\n"
         "printf '%s' '{\"title\":\"t\",\"formats\":[]}'\n";
  std::ofstream(folder_.path() + "/download.sh") << record << "exit 1\n";
  std::ofstream(folder_.path() + "/ffmpeg.sh") << record;
}

void HeldTools::release() { std::ofstream(folder_.path() + "/go").flush(); }

std::vector<pid_t> HeldTools::pids() const {
  std::vector<pid_t> out;
  std::ifstream in(folder_.path() + "/pids");
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

std::vector<pid_t> HeldTools::unfinished() const {
  std::vector<pid_t> children = childPids();
  std::vector<pid_t> out;
  for (pid_t pid : pids()) {
    if (std::find(children.begin(), children.end(), pid) != children.end()) out.push_back(pid);
  }
  return out;
}

VideoJobManager::Options withoutPauses() {
  VideoJobManager::Options options;
  options.sleep = [](std::chrono::seconds) {};
  return options;
}

std::string awaitEnding(VideoJobManager& manager, std::string_view id) {
  for (;;) {
    std::optional<VideoJobSnapshot> job = manager.snapshot(id);
    if (!job) return {};
    if (!isActive(job->status)) return std::string(statusText(job->status));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zarnel::testing
