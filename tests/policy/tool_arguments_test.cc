// The tools' argument lists, read the way the tools read them: each option
// with its values, and the probe's one address last. A missing or misspelt
// option, a value split from its option, an address that is not last or a
// path split in two all fail here, whatever order the options are written
// in.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/policy/engine_policy.h"

namespace zarnel {
namespace {

const std::string kFolder = "/home/李雷/下载/Zarnel 视频";
const std::string kReport = "/tmp/zarnel-video-abc report [1].txt";
const std::string kFFmpeg = "/opt/zarnel tools/ffmpeg";
const std::string kURL = "https://Example.com/watch?v=a b&x=1#t";
const std::string kDocument = "/tmp/zarnel-video-abc-metadata [1].json";

using Options = std::map<std::string, std::vector<std::string>>;

// The downloader's options the engine may use, with how many values each
// takes.
const std::map<std::string, int> kDownloaderOptions = {
    {"--ignore-config", 0},   {"--newline", 0},          {"--progress", 0},
    {"--no-warnings", 0},     {"--no-playlist", 0},      {"--continue", 0},
    {"--dump-single-json", 0}, {"--skip-download", 0},   {"--extract-audio", 0},
    {"--socket-timeout", 1},  {"--ffmpeg-location", 1},  {"--paths", 1},
    {"--output", 1},          {"--format", 1},           {"--merge-output-format", 1},
    {"--recode-video", 1},    {"--audio-format", 1},     {"--audio-quality", 1},
    {"--print-to-file", 2},   {"--load-info-json", 1},   {"--config-locations", 1},
};

struct Reading {
  Options options;
  std::vector<std::string> positional;
  bool addressLast = false;
  std::string problem;
};

Reading readDownloaderArguments(const std::vector<std::string>& args) {
  Reading r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      r.positional.push_back(a);
      r.addressLast = i + 1 == args.size();
      continue;
    }
    auto known = kDownloaderOptions.find(a);
    if (known == kDownloaderOptions.end()) {
      r.problem = "unknown option " + a;
      return r;
    }
    if (r.options.count(a)) r.problem = "repeated option " + a;
    std::vector<std::string>& values = r.options[a];
    for (int v = 0; v < known->second; ++v) {
      if (++i >= args.size()) {
        r.problem = "no value for " + a;
        return r;
      }
      values.push_back(args[i]);
    }
  }
  return r;
}

Options common() {
  return {{"--ignore-config", {}},  // a person's own configuration must not apply
          {"--newline", {}},
          {"--progress", {}},
          {"--no-warnings", {}},
          {"--no-playlist", {}},
          {"--continue", {}},
          {"--socket-timeout", {"20"}},
          {"--ffmpeg-location", {kFFmpeg}},
          {"--paths", {kFolder}},
          {"--output", {"%(title).160B [%(id)s].%(ext)s"}},
          {"--print-to-file", {"after_move:filepath", kReport}},
          // What the probe saved: the page is not extracted a second time.
          {"--load-info-json", {kDocument}}};
}

Options video() {
  Options o = common();
  o["--format"] = {"bestvideo*+bestaudio/best"};
  o["--merge-output-format"] = {"mp4"};
  o["--recode-video"] = {"mp4"};
  return o;
}

Options audio() {
  Options o = common();
  o["--format"] = {"bestaudio/best"};
  o["--extract-audio"] = {};
  o["--audio-format"] = {"mp3"};
  o["--audio-quality"] = {"0"};
  return o;
}

TEST(ToolArgumentsTest, DownloadFollowsTheEffectiveMode) {
  const struct {
    VideoMode mode;
    bool hasVideo;
    Options expected;
  } cases[] = {
      {VideoMode::mp4, true, video()},
      {VideoMode::mp4, false, audio()},
      {VideoMode::mp3, true, audio()},
      {VideoMode::mp3, false, audio()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.mode)) + (c.hasVideo ? " with video" : " without video"));
    Reading r = readDownloaderArguments(
        EnginePolicy::downloadArguments(kDocument, c.mode, c.hasVideo, kFolder, kReport, kFFmpeg));
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.options, c.expected);
    EXPECT_EQ(r.positional, std::vector<std::string>{});
  }
}

TEST(ToolArgumentsTest, ProbeReadsMetadataOnly) {
  Reading r = readDownloaderArguments(EnginePolicy::probeArguments(kURL));
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(r.options, (Options{{"--ignore-config", {}},
                                {"--dump-single-json", {}},
                                {"--no-warnings", {}},
                                {"--no-playlist", {}},
                                {"--skip-download", {}},
                                {"--socket-timeout", {"20"}}}));
  EXPECT_EQ(r.positional, std::vector<std::string>{kURL});
  EXPECT_TRUE(r.addressLast);
}

// Both runs that reach the network read the engine's options file (its
// proxy) when one is given, and only then.
TEST(ToolArgumentsTest, BothDownloaderRunsReadTheOptionsFile) {
  const std::string file = "/tmp/zarnel-video-x/zarnel-video-1-options.conf";
  Reading probe = readDownloaderArguments(EnginePolicy::probeArguments(kURL, file));
  EXPECT_EQ(probe.problem, "");
  EXPECT_EQ(probe.options["--config-locations"], std::vector<std::string>{file});
  EXPECT_EQ(probe.positional, std::vector<std::string>{kURL});
  EXPECT_TRUE(probe.addressLast);
  for (VideoMode mode : {VideoMode::mp4, VideoMode::mp3}) {
    Reading download = readDownloaderArguments(
        EnginePolicy::downloadArguments(kDocument, mode, true, kFolder, kReport, kFFmpeg, file));
    EXPECT_EQ(download.problem, "");
    Options expected = mode == VideoMode::mp4 ? video() : audio();
    expected["--config-locations"] = {file};
    EXPECT_EQ(download.options, expected);
  }
}

// The file is read as shell words: the address must stay one word.
TEST(ToolArgumentsTest, TheOptionsFileHoldsTheProxyAsOneWord) {
  EXPECT_EQ(EnginePolicy::downloaderOptionsFile("http://job-1:0a9f@127.0.0.1:41234"),
            "--proxy 'http://job-1:0a9f@127.0.0.1:41234'\n");
  for (const char* proxy : {"http://a'b@127.0.0.1:1", "http://a\nb@127.0.0.1:1",
                            "http://a\rb@127.0.0.1:1"}) {
    EXPECT_THROW(EnginePolicy::downloaderOptionsFile(proxy), std::invalid_argument) << proxy;
  }
}

TEST(ToolArgumentsTest, CheckDecodesOneFrameOfTheStreamTheModeNeeds) {
  const std::string file = "/dl/.zarnel-1/片名 [x] -i.mp4";
  const struct {
    VideoMode mode;
    const char* stream;
    const char* frames;
  } cases[] = {{VideoMode::mp4, "0:v:0", "-frames:v"}, {VideoMode::mp3, "0:a:0", "-frames:a"}};
  for (const auto& c : cases) {
    std::vector<std::string> args = EnginePolicy::verifyArguments(file, c.mode);
    // FFmpeg reads options in order: no input from the terminal, quiet, the
    // one input, then what to decode into the null muxer.
    EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-nostdin", "-v", "error", "-i", file,
                                              "-map", c.stream, c.frames, "1", "-f", "null", "-"}));
  }
}

TEST(EffectiveModeTest, VideoOnlyForExactlyMp4WithVideo) {
  const struct {
    const char* requested;
    bool hasVideo;
    VideoMode expected;
  } cases[] = {
      {"mp4", true, VideoMode::mp4},  {"mp4", false, VideoMode::mp3},
      {"mp3", true, VideoMode::mp3},  {"mp3", false, VideoMode::mp3},
      {"MP4", true, VideoMode::mp3},  {"mp4 ", true, VideoMode::mp3},
      {"", true, VideoMode::mp3},     {"video", true, VideoMode::mp3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnginePolicy::effectiveMode(c.requested, c.hasVideo), c.expected)
        << c.requested << " " << c.hasVideo;
  }
}

}  // namespace
}  // namespace zarnel
