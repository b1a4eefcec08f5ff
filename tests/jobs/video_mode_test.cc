#include <gtest/gtest.h>

#include "core/jobs/video_mode.h"

namespace zarnel {
namespace {

TEST(VideoModeTest, MatchesRawTextsExactly) {
  EXPECT_EQ(videoModeFromRaw("mp4"), VideoMode::mp4);
  EXPECT_EQ(videoModeFromRaw("mp3"), VideoMode::mp3);
  for (const char* text : {"MP4", "Mp3", "mp4 ", " mp3", "", "mp5", "mp4\n"}) {
    EXPECT_EQ(videoModeFromRaw(text), std::nullopt) << text;
  }
  EXPECT_EQ(rawValue(VideoMode::mp4), "mp4");
  EXPECT_EQ(rawValue(VideoMode::mp3), "mp3");
}

}  // namespace
}  // namespace zarnel
