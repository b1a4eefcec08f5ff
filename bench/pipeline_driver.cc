// Wall time of one whole download through the engine's job pipeline against
// the same tool commands run directly, on the same local media.
//
// The media server of the tests answers the tools as a forward proxy would,
// so nothing leaves the machine. Engine and direct runs alternate, each in a
// fresh folder, so neither profits from the other's files or caches more
// than the other does. Prints each run, the medians of wall time and of CPU
// time (this process and its reaped tools) and their ratios.
//
//   pipeline_driver [--mode mp4|mp3] [--runs N] [--media long.mp4]
//                   [--yt-dlp PATH] [--ffmpeg PATH] [--checks 2]

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs/metadata_probe.h"
#include "core/jobs/output_verifier.h"
#include "core/jobs/video_job_manager.h"
#include "core/policy/engine_policy.h"
#include "tests/support/media_server.h"
#include "tests/support/tool_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zarnel::VideoMode;

struct Settings {
  VideoMode mode = VideoMode::mp4;
  int runs = 5;
  std::string media = "long.mp4";
  std::string ytDlp = "/usr/bin/yt-dlp";
  std::string ffmpeg = "/usr/bin/ffmpeg";
  // Direct runs check the output as often as the engine does (twice: once
  // for the fallback decision, once before completing); --checks 1 shows
  // what the second check costs.
  int checks = 2;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) of this process and of every reaped
// descendant: the tools, and what they started, once waited for. Less
// disturbed by other load on the machine than wall time.
double cpuSeconds(bool selfOnly = false) {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (selfOnly && who == RUSAGE_CHILDREN) continue;
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Sample {
  double wall;
  double cpu;
  double self;  // of cpu, what this process spent (engine, driver, server)
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a tool the way a shell would: stdin from /dev/null, stdout to
// outPath (or /dev/null), stderr to errPath (or /dev/null); returns the
// exit status. Deliberately none of the engine's own process code.
int runDirect(const std::string& exe, const std::vector<std::string>& args,
              const std::string& outPath = "/dev/null", const std::string& errPath = "/dev/null",
              bool errToOut = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errToOut) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int err = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot start " + exe + ": " + strerror(err));
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Probe, download, check: the engine's argument lists, no engine in between.
Sample directRun(const Settings& s, const std::string& url, const std::string& folder) {
  std::filesystem::create_directories(folder + "/out");
  const std::string report = folder + "/report.txt";
  const double cpu = cpuSeconds(), self = cpuSeconds(true);
  auto start = Clock::now();
  if (runDirect(s.ytDlp, zarnel::EnginePolicy::probeArguments(url), folder + "/metadata.json",
                folder + "/metadata.stderr") != 0) {
    throw std::runtime_error("direct probe failed");
  }
  std::vector<std::string> args = zarnel::EnginePolicy::downloadArguments(
      url, s.mode, s.mode == VideoMode::mp4, folder + "/out", report, s.ffmpeg);
  if (runDirect(s.ytDlp, args, folder + "/download.log", "", true) != 0) {
    throw std::runtime_error("direct download failed: " + lastLine(folder + "/download.log"));
  }
  std::string output = lastLine(report);
  for (int i = 0; i < s.checks; ++i) {
    if (runDirect(s.ffmpeg, zarnel::EnginePolicy::verifyArguments(output, s.mode)) != 0) {
      throw std::runtime_error("direct check failed for " + output);
    }
  }
  return {seconds(Clock::now() - start), cpuSeconds() - cpu, cpuSeconds(true) - self};
}

// One job through a fresh VideoJobManager, from admission to its ending.
Sample engineRun(const Settings& s, const std::string& url, const std::string& folder) {
  zarnel::VideoJobManager::Options options;
  options.temporaryDirectory = folder + "/tmp";
  std::filesystem::create_directories(options.temporaryDirectory);
  auto manager = std::make_shared<zarnel::VideoJobManager>(
      s.ytDlp, s.ffmpeg, folder + "/Downloads/Zarnel 视频", options);
  const double cpu = cpuSeconds(), self = cpuSeconds(true);
  auto start = Clock::now();
  std::string id = manager->enqueue(url, zarnel::rawValue(s.mode)).id;
  for (;;) {
    zarnel::VideoJobSnapshot snapshot = *manager->snapshot(id);
    if (snapshot.status == zarnel::JobStatus::completed) break;
    if (!zarnel::isActive(snapshot.status)) {
      throw std::runtime_error("engine run " + std::string(zarnel::statusText(snapshot.status)) + ": " +
                               snapshot.error.value_or(""));
    }
    // At most 5 ms late against seconds of tool time; polling every 1 ms
    // cost the driver more CPU than the whole engine spends.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {seconds(Clock::now() - start), cpuSeconds() - cpu, cpuSeconds(true) - self};
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--mode") {
      std::string m = value();
      if (m != "mp4" && m != "mp3") throw std::invalid_argument("mode is mp4 or mp3");
      s.mode = m == "mp4" ? VideoMode::mp4 : VideoMode::mp3;
    } else if (a == "--runs") {
      s.runs = std::stoi(value());
    } else if (a == "--media") {
      s.media = value();
    } else if (a == "--yt-dlp") {
      s.ytDlp = value();
    } else if (a == "--ffmpeg") {
      s.ffmpeg = value();
    } else if (a == "--checks") {
      s.checks = std::stoi(value());
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  if (s.runs < 1) throw std::invalid_argument("--runs must be at least 1");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings s = parse(argc, argv);
    zarnel::testing::TemporaryFolder media, home, work;
    zarnel::testing::makeMedia(media.path(), s.media);
    zarnel::testing::MediaServer server(media.path());
    // http_proxy to the server, HOME to a scratch folder whose downloader
    // configuration both sides must ignore.
    zarnel::testing::routeToolsThrough(server.proxyAddress(), home.path());
    const std::string url = "http://media.example.test/" + s.media;

    printf("media %s, mode %s, %d runs each, direct checks %d\n", s.media.c_str(),
           std::string(zarnel::rawValue(s.mode)).c_str(), s.runs, s.checks);
    // One unmeasured run of each warms the page cache and the tools' imports.
    engineRun(s, url, work.path() + "/warm-engine");
    directRun(s, url, work.path() + "/warm-direct");

    std::vector<Sample> engine, direct;
    for (int i = 0; i < s.runs; ++i) {
      // Alternate which side goes first, so drift favours neither.
      std::string n = std::to_string(i);
      if (i % 2 == 0) {
        engine.push_back(engineRun(s, url, work.path() + "/engine-" + n));
        direct.push_back(directRun(s, url, work.path() + "/direct-" + n));
      } else {
        direct.push_back(directRun(s, url, work.path() + "/direct-" + n));
        engine.push_back(engineRun(s, url, work.path() + "/engine-" + n));
      }
      printf("run %d: engine %.3f s (cpu %.3f s, own %.3f s), direct %.3f s (cpu %.3f s, own %.3f s)\n",
             i + 1, engine.back().wall, engine.back().cpu, engine.back().self, direct.back().wall,
             direct.back().cpu, direct.back().self);
      fflush(stdout);
    }
    auto medianOf = [](const std::vector<Sample>& samples, double Sample::*field) {
      std::vector<double> values;
      for (const Sample& sample : samples) values.push_back(sample.*field);
      return median(values);
    };
    double e = medianOf(engine, &Sample::wall), d = medianOf(direct, &Sample::wall);
    printf("median wall: engine %.3f s, direct %.3f s, engine/direct %.3f (overhead %+.1f%%)\n",
           e, d, e / d, (e / d - 1) * 100);
    double ec = medianOf(engine, &Sample::cpu), dc = medianOf(direct, &Sample::cpu);
    printf("median cpu:  engine %.3f s, direct %.3f s, engine/direct %.3f (overhead %+.1f%%)\n",
           ec, dc, ec / dc, (ec / dc - 1) * 100);
    return 0;
  } catch (const std::exception& error) {
    fprintf(stderr, "pipeline_driver: %s\n", error.what());
    return 1;
  }
}
