#include "core/jobs/output_verifier.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

TEST(OutputVerifierTest, DecodesTheStreamTheModeNeeds) {
  TemporaryFolder media;
  const std::string clip = testing::makeMedia(media.path(), "clip.mp4");
  const std::string audio = testing::makeMedia(media.path(), "audio.m4a");
  const std::string garbage = testing::makeMedia(media.path(), "garbage.mp4");
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  EXPECT_TRUE(hasValidMedia(clip, VideoMode::mp4, ffmpeg));
  EXPECT_TRUE(hasValidMedia(clip, VideoMode::mp3, ffmpeg));
  EXPECT_FALSE(hasValidMedia(audio, VideoMode::mp4, ffmpeg));
  EXPECT_TRUE(hasValidMedia(audio, VideoMode::mp3, ffmpeg));
  EXPECT_FALSE(hasValidMedia(garbage, VideoMode::mp3, ffmpeg));
  EXPECT_FALSE(hasValidMedia(clip, VideoMode::mp4, media.path() + "/no-ffmpeg"));
}

TEST(OutputVerifierTest, NothingLaunchedForMissingOrEmptyFiles) {
  TemporaryFolder fake;
  ::setenv("ZARNEL_FAKE_DIR", fake.path().c_str(), 1);
  std::ofstream(fake.path() + "/ffmpeg.sh") << "touch \"$ZARNEL_FAKE_DIR/launched\"\n";
  std::ofstream(fake.path() + "/empty.mp4").close();
  EXPECT_FALSE(hasValidMedia(fake.path() + "/missing.mp4", VideoMode::mp4, testing::fakeTool("ffmpeg")));
  EXPECT_FALSE(hasValidMedia(fake.path() + "/empty.mp4", VideoMode::mp3, testing::fakeTool("ffmpeg")));
  EXPECT_FALSE(std::filesystem::exists(fake.path() + "/launched"));

  std::ofstream(fake.path() + "/file.mp4") << "x";
  EXPECT_TRUE(hasValidMedia(fake.path() + "/file.mp4", VideoMode::mp4, testing::fakeTool("ffmpeg")));
  EXPECT_TRUE(std::filesystem::exists(fake.path() + "/launched"));
}

TEST(OutputVerifierTest, ACheckThatNeverEndsIsBounded) {
  TemporaryFolder fake;
  ::setenv("ZARNEL_FAKE_DIR", fake.path().c_str(), 1);
  std::ofstream(fake.path() + "/ffmpeg.sh") << "trap '' TERM; sleep 30 & wait\n";
  std::ofstream(fake.path() + "/file.mp4") << "x";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hasValidMedia(fake.path() + "/file.mp4", VideoMode::mp4, testing::fakeTool("ffmpeg"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(testing::childPids().empty());
}

}  // namespace
}  // namespace zarnel
