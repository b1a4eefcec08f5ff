// Wall time of one whole download through the engine's job pipeline against
// three ways of getting the same verified file with the tools run directly:
//
//   (a) the engine's own commands in sequence: the metadata probe, the
//       download by address, and --checks FFmpeg checks (default 1);
//   (b) the least work: one plain download of the page with the same
//       format options (no probe), then one check;
//   (c) the probe writing its JSON to a file, the download reading that
//       file with --load-info-json instead of the address, then the checks.
//
// The media server of the tests answers the tools as a forward proxy would,
// so nothing leaves the machine. The four sides run in rotation, each in a
// fresh folder, so neither drift nor caches favour one of them. Every round
// compares the files: each side must produce the same bytes under the same
// name as (a), or the driver fails. The unmeasured first round also checks
// that (c) resumes a partial file (--continue). Prints each run, the medians
// of wall time and of CPU time (this process and its reaped tools), the
// steps of (a), (b) and (c), and the ratios.
//
//   pipeline_driver [--mode mp4|mp3] [--runs N] [--media long.mp4]
//                   [--checks 1] [--yt-dlp PATH] [--ffmpeg PATH]
//
// --runs 0 runs only the unmeasured round: the comparison and resume check.

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
  // Checks of the output in (a) and (c). The engine is moving from two
  // checks (one for the fallback decision, one before completing) to one;
  // --checks 2 measures against the pipeline as it was.
  int checks = 1;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) of this process and of every reaped
// descendant: the tools, and what they started, once waited for. Less
// disturbed by other load on the machine than wall time.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// One run of one side. Steps that a side does not have stay 0.
struct Sample {
  double wall = 0;
  double cpu = 0;
  double probe = 0;
  double download = 0;
  double check = 0;  // all checks of the run together
  std::string output;  // the verified file
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a tool the way a shell would: stdin from /dev/null, stdout to
// outPath, stderr to errPath or, when empty, to stdout's file; returns the
// exit status. Deliberately none of the engine's own process code.
int runDirect(const std::string& exe, const std::vector<std::string>& args,
              const std::string& outPath = "/dev/null", const std::string& errPath = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errPath.empty()) {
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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Runs one step of a direct run, stdout and stderr to logPath, and returns
// its wall time; a failed step ends the benchmark with the tool's last line.
double timedStep(const std::string& side, const std::string& exe,
                 const std::vector<std::string>& args, const std::string& logPath,
                 const std::string& what) {
  auto start = Clock::now();
  int status = runDirect(exe, args, logPath, "");
  double took = seconds(Clock::now() - start);
  if (status != 0) {
    throw std::runtime_error(side + ": " + what + " exited " + std::to_string(status) + ": " +
                             lastLine(logPath));
  }
  return took;
}

double checks(const std::string& side, const Settings& s, const std::string& output, int count,
              const std::string& folder) {
  double took = 0;
  for (int i = 0; i < count; ++i) {
    took += timedStep(side, s.ffmpeg, zarnel::EnginePolicy::verifyArguments(output, s.mode),
                      folder + "/check.log", "check of " + output);
  }
  return took;
}

// (a) and (c): probe, download, check with the engine's argument lists, no
// engine in between. With infoJson the probe's JSON stays in a file of the
// temporary folder and the download reads it instead of the page.
Sample directRun(const Settings& s, const std::string& url, const std::string& folder,
                 bool infoJson) {
  const std::string side = infoJson ? "(c)" : "(a)";
  std::filesystem::create_directories(folder + "/out");
  std::filesystem::create_directories(folder + "/tmp");
  const std::string metadata = folder + "/tmp/metadata.json";
  const std::string report = folder + "/tmp/report.txt";
  Sample sample;
  const double cpu = cpuSeconds();
  auto start = Clock::now();
  {
    // The probe's stdout is the JSON; its stderr goes apart, as the
    // engine's does.
    auto probeStart = Clock::now();
    int status = runDirect(s.ytDlp, zarnel::EnginePolicy::probeArguments(url), metadata, folder + "/probe.log");
    sample.probe = seconds(Clock::now() - probeStart);
    if (status != 0) {
      throw std::runtime_error(side + ": probe failed: " + lastLine(folder + "/probe.log"));
    }
  }
  std::vector<std::string> args = zarnel::EnginePolicy::downloadArguments(
      metadata, s.mode, s.mode == VideoMode::mp4, folder + "/out", report, s.ffmpeg);
  if (!infoJson) {
    // By address: the last two entries, "--load-info-json" and the file,
    // become the address.
    args.pop_back();
    args.back() = url;
  }
  sample.download = timedStep(side, s.ytDlp, args, folder + "/download.log", "download");
  sample.output = lastLine(report);
  sample.check = checks(side, s, sample.output, s.checks, folder);
  sample.wall = seconds(Clock::now() - start);
  sample.cpu = cpuSeconds() - cpu;
  return sample;
}

// (b): what any caller must do at least to have a verified file: the same
// format options, nothing else the engine adds, then one check.
Sample leastRun(const Settings& s, const std::string& url, const std::string& folder) {
  const std::string out = folder + "/out";
  std::filesystem::create_directories(out);
  std::vector<std::string> args = {
      // The scratch HOME holds a downloader configuration saying
      // --simulate; ignoring it is not extra work.
      "--ignore-config", "--ffmpeg-location", s.ffmpeg, "--paths", out};
  if (s.mode == VideoMode::mp4) {
    args.insert(args.end(), {"--format", "bestvideo*+bestaudio/best", "--merge-output-format",
                             "mp4", "--recode-video", "mp4"});
  } else {
    args.insert(args.end(), {"--format", "bestaudio/best", "--extract-audio", "--audio-format",
                             "mp3", "--audio-quality", "0"});
  }
  args.push_back(url);
  Sample sample;
  const double cpu = cpuSeconds();
  auto start = Clock::now();
  sample.download = timedStep("(b)", s.ytDlp, args, folder + "/download.log", "download");
  // The one file left in the folder; reading a folder costs next to nothing.
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    if (!sample.output.empty()) throw std::runtime_error("(b): more than one file in " + out);
    sample.output = entry.path().string();
  }
  if (sample.output.empty()) throw std::runtime_error("(b): no file in " + out);
  sample.check = checks("(b)", s, sample.output, 1, folder);
  sample.wall = seconds(Clock::now() - start);
  sample.cpu = cpuSeconds() - cpu;
  return sample;
}

// One job through a fresh VideoJobManager, from admission to its ending.
Sample engineRun(const Settings& s, const std::string& url, const std::string& folder) {
  zarnel::VideoJobManager::Options options;
  options.temporaryDirectory = folder + "/tmp";
  std::filesystem::create_directories(options.temporaryDirectory);
  const std::string downloads = folder + "/Downloads/Zarnel 视频";
  auto manager = std::make_shared<zarnel::VideoJobManager>(s.ytDlp, s.ffmpeg, downloads, options);
  Sample sample;
  const double cpu = cpuSeconds();
  auto start = Clock::now();
  std::string id = manager->enqueue(url, zarnel::rawValue(s.mode)).id;
  for (;;) {
    zarnel::VideoJobSnapshot snapshot = *manager->snapshot(id);
    if (snapshot.status == zarnel::JobStatus::completed) {
      sample.output = downloads + "/" + snapshot.filename.value_or("");
      break;
    }
    if (!zarnel::isActive(snapshot.status)) {
      throw std::runtime_error("engine run " + std::string(zarnel::statusText(snapshot.status)) +
                               ": " +
                               snapshot.error.value_or(""));
    }
    // At most 5 ms late against seconds of tool time; polling every 1 ms
    // cost the driver more CPU than the whole engine spends.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sample.wall = seconds(Clock::now() - start);
  sample.cpu = cpuSeconds() - cpu;
  return sample;
}

enum Side { kEngine, kCommands, kLeast, kInfoJson, kSides };
constexpr std::array<const char*, kSides> kSideNames = {"engine", "(a)", "(b)", "(c)"};
constexpr std::array<const char*, kSides> kSideLabels = {
    "engine (one job)", "(a) probe, download, checks", "(b) download, one check",
    "(c) probe, --load-info-json, checks"};

Sample runSide(int side, const Settings& s, const std::string& url, const std::string& folder) {
  switch (side) {
    case kEngine:
      return engineRun(s, url, folder);
    case kCommands:
      return directRun(s, url, folder, false);
    case kLeast:
      return leastRun(s, url, folder);
    default:
      return directRun(s, url, folder, true);
  }
}

// Every side must deliver what (a) delivers: the same name and bytes.
void compareOutputs(const std::array<Sample, kSides>& round) {
  const std::string& reference = round[kCommands].output;
  const std::string bytes = readFile(reference);
  if (bytes.empty()) throw std::runtime_error("(a) delivered an empty file: " + reference);
  const std::string name = std::filesystem::path(reference).filename();
  for (int side = 0; side < kSides; ++side) {
    const std::string& output = round[side].output;
    if (std::filesystem::path(output).filename() != name || readFile(output) != bytes) {
      throw std::runtime_error(std::string(kSideNames[side]) + " delivered " + output +
                               ", not the same file as (a): " + reference);
    }
  }
}

// (c) with a partial download in its output folder, as a failed attempt
// leaves it: the download must resume it (--continue) and deliver (a)'s
// file. Only for a page that is one plain file, whose partial file is that
// file's first half under the name the output template gives it.
void checkResume(const Settings& s, const std::string& url, const std::string& mediaFile,
                 const std::string& folder, const std::string& reference) {
  const std::string metadata = folder + "/tmp/metadata.json";
  std::filesystem::create_directories(folder + "/out");
  std::filesystem::create_directories(folder + "/tmp");
  if (runDirect(s.ytDlp, zarnel::EnginePolicy::probeArguments(url), metadata) != 0) {
    throw std::runtime_error("resume check: probe failed");
  }
  nlohmann::json info = nlohmann::json::parse(readFile(metadata));
  if (info.value("formats", nlohmann::json::array()).size() != 1 ||
      info.value("protocol", "") != "http") {
    printf("resume check: skipped (the page is not one plain file)\n");
    return;
  }
  const std::string media = readFile(mediaFile);
  const size_t half = media.size() / 2;
  std::ofstream(folder + "/out/" + info.value("title", "") + " [" + info.value("id", "") + "]." +
                    info.value("ext", "") + ".part",
                std::ios::binary)
      << media.substr(0, half);
  const std::string report = folder + "/tmp/report.txt";
  std::vector<std::string> args = zarnel::EnginePolicy::downloadArguments(
      metadata, s.mode, s.mode == VideoMode::mp4, folder + "/out", report, s.ffmpeg);
  timedStep("resume check", s.ytDlp, args, folder + "/download.log", "(c)'s download");
  const std::string resumed = "Resuming download at byte " + std::to_string(half);
  if (readFile(folder + "/download.log").find(resumed) == std::string::npos) {
    throw std::runtime_error("resume check: (c) did not resume the partial file; see " + folder +
                             "/download.log");
  }
  const std::string output = lastLine(report);
  if (std::filesystem::path(output).filename() != std::filesystem::path(reference).filename() ||
      readFile(output) != readFile(reference)) {
    throw std::runtime_error("resume check: resumed file differs from (a)'s: " + output);
  }
  printf("resume check: (c) resumed a partial file at byte %zu and delivered (a)'s file\n", half);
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
  if (s.runs < 0) throw std::invalid_argument("--runs must not be negative");
  if (s.checks < 1) throw std::invalid_argument("--checks must be at least 1");
  return s;
}

void report(const std::vector<std::array<Sample, kSides>>& rounds) {
  auto medianOf = [&](int side, double Sample::*field) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(round[side].*field);
    return median(values);
  };
  auto wall = [&](int side) { return medianOf(side, &Sample::wall); };
  auto cpu = [&](int side) { return medianOf(side, &Sample::cpu); };
  const int n = static_cast<int>(rounds.size());
  printf("medians of %d runs of each side        wall       cpu   steps (wall): "
         "probe  download  check\n",
         n);
  for (int side = 0; side < kSides; ++side) {
    printf("  %-36s %6.3f s  %6.3f s", kSideLabels[side], wall(side), cpu(side));
    if (side == kEngine) {
      printf("\n");
    } else {
      printf("          %6.3f  %8.3f  %5.3f\n", medianOf(side, &Sample::probe),
             medianOf(side, &Sample::download), medianOf(side, &Sample::check));
    }
  }
  // (a) and (c) run the very same probe command by itself.
  std::vector<double> probes;
  for (const auto& round : rounds) {
    probes.push_back(round[kCommands].probe);
    probes.push_back(round[kInfoJson].probe);
  }
  printf("  probe alone %.3f s (median of %d runs: the probe steps of (a) and (c))\n",
         median(probes), 2 * n);
  // The median of each round's ratio pairs runs that met the same load; it
  // is the steadier figure when the machine is busy.
  auto paired = [&](int top, int bottom) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(round[top].wall / round[bottom].wall);
    return median(values);
  };
  printf("ratios of the medians   wall    cpu   (wall: median of the runs' own ratios)\n");
  printf("  engine/(a)            %.3f  %.3f  (%.3f)   goal <= 1.0\n",
         wall(kEngine) / wall(kCommands), cpu(kEngine) / cpu(kCommands),
         paired(kEngine, kCommands));
  printf("  engine/(b)            %.3f  %.3f  (%.3f)   engine - (b) = %.3f s\n",
         wall(kEngine) / wall(kLeast), cpu(kEngine) / cpu(kLeast), paired(kEngine, kLeast),
         wall(kEngine) - wall(kLeast));
  printf("  (c)/(a)               %.3f  %.3f  (%.3f)   adopt --load-info-json at <= 0.900\n",
         wall(kInfoJson) / wall(kCommands), cpu(kInfoJson) / cpu(kCommands),
         paired(kInfoJson, kCommands));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings s = parse(argc, argv);
    zarnel::testing::TemporaryFolder media, home, work;
    const std::string mediaFile = zarnel::testing::makeMedia(media.path(), s.media);
    zarnel::testing::MediaServer server(media.path());
    // http_proxy to the server, HOME to a scratch folder whose downloader
    // configuration every side must ignore.
    zarnel::testing::routeToolsThrough(server.proxyAddress(), home.path());
    const std::string url = "http://media.example.test/" + s.media;

    printf("media %s, mode %s, %d runs of each side, checks in (a) and (c): %d\n",
           s.media.c_str(), std::string(zarnel::rawValue(s.mode)).c_str(), s.runs, s.checks);
    // One unmeasured round warms the page cache and the tools' imports, and
    // shows before any timing that every side delivers the same file.
    std::array<Sample, kSides> warm;
    for (int side = 0; side < kSides; ++side) {
      warm[side] = runSide(side, s, url, work.path() + "/warm-" + std::to_string(side));
    }
    compareOutputs(warm);
    printf("every side delivered (a)'s file: %s\n",
           std::filesystem::path(warm[kCommands].output).filename().c_str());
    checkResume(s, url, mediaFile, work.path() + "/resume", warm[kCommands].output);
    fflush(stdout);
    if (s.runs == 0) return 0;

    std::vector<std::array<Sample, kSides>> rounds;
    for (int i = 0; i < s.runs; ++i) {
      // Rotate which side goes first, so drift favours none.
      std::array<Sample, kSides> round;
      for (int k = 0; k < kSides; ++k) {
        int side = (i + k) % kSides;
        round[side] = runSide(side, s, url,
                              work.path() + "/" + std::to_string(i) + "-" + std::to_string(side));
      }
      compareOutputs(round);
      rounds.push_back(round);
      printf("run %d:", i + 1);
      for (int side = 0; side < kSides; ++side) {
        printf(" %s %.3f s (cpu %.3f)%s", kSideNames[side], round[side].wall, round[side].cpu,
               side + 1 < kSides ? "," : "\n");
      }
      fflush(stdout);
      // The files of a round are compared; the next round needs none of them.
      for (int side = 0; side < kSides; ++side) {
        std::filesystem::remove_all(work.path() + "/" + std::to_string(i) + "-" +
                                    std::to_string(side));
      }
    }
    report(rounds);
    return 0;
  } catch (const std::exception& error) {
    fprintf(stderr, "pipeline_driver: %s\n", error.what());
    return 1;
  }
}
