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

std::vector<std::string> common() {
  return {"--ignore-config",
          "--newline",
          "--progress",
          "--no-warnings",
          "--no-playlist",
          "--continue",
          "--socket-timeout",
          "20",
          "--ffmpeg-location",
          kFFmpeg,
          "--paths",
          kFolder,
          "--output",
          "%(title).160B [%(id)s].%(ext)s",
          "--print-to-file",
          "after_move:filepath",
          kReport};
}

std::vector<std::string> videoList() {
  std::vector<std::string> v = common();
  v.insert(v.end(), {"--format", "bestvideo*+bestaudio/best", "--merge-output-format", "mp4",
                     "--recode-video", "mp4", kURL});
  return v;
}

std::vector<std::string> audioList() {
  std::vector<std::string> v = common();
  v.insert(v.end(), {"--format", "bestaudio/best", "--extract-audio", "--audio-format", "mp3",
                     "--audio-quality", "0", kURL});
  return v;
}

TEST(DownloadArgumentsTest, ListsFollowTheEffectiveMode) {
  ASSERT_EQ(common().size(), 17u);
  ASSERT_EQ(videoList().size(), 24u);
  ASSERT_EQ(audioList().size(), 25u);
  const struct {
    VideoMode mode;
    bool hasVideo;
    std::vector<std::string> expected;
  } cases[] = {
      {VideoMode::mp4, true, videoList()},
      {VideoMode::mp4, false, audioList()},
      {VideoMode::mp3, true, audioList()},
      {VideoMode::mp3, false, audioList()},
  };
  for (const auto& c : cases) {
    // Entry by entry, so that a shifted entry names its position.
    const std::vector<std::string> args =
        EnginePolicy::downloadArguments(kURL, c.mode, c.hasVideo, kFolder, kReport, kFFmpeg);
    ASSERT_EQ(args.size(), c.expected.size()) << rawValue(c.mode) << " " << c.hasVideo;
    for (std::size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(args[i], c.expected[i]) << "entry " << i + 1;
    }
    EXPECT_EQ(args.back(), kURL);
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
