#include "core/jobs/output_verifier.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/policy/engine_policy.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

// Real FFmpeg, and real processes where a check must be bounded.
SubprocessToolRunner runner;

TEST(OutputVerifierTest, DecodesTheStreamTheModeNeeds) {
  TemporaryFolder media;
  const std::string clip = testing::makeMedia(media.path(), "clip.mp4");
  const std::string audio = testing::makeMedia(media.path(), "audio.m4a");
  const std::string garbage = testing::makeMedia(media.path(), "garbage.mp4");
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  EXPECT_TRUE(hasValidMedia(clip, VideoMode::mp4, ffmpeg, runner));
  EXPECT_TRUE(hasValidMedia(clip, VideoMode::mp3, ffmpeg, runner));
  EXPECT_FALSE(hasValidMedia(audio, VideoMode::mp4, ffmpeg, runner));
  EXPECT_TRUE(hasValidMedia(audio, VideoMode::mp3, ffmpeg, runner));
  EXPECT_FALSE(hasValidMedia(garbage, VideoMode::mp3, ffmpeg, runner));
  EXPECT_FALSE(hasValidMedia(clip, VideoMode::mp4, media.path() + "/no-ffmpeg", runner));
}

TEST(OutputVerifierTest, NothingLaunchedForMissingOrEmptyFiles) {
  TemporaryFolder folder;
  testing::FakeToolRunner fake;
  std::ofstream(folder.path() + "/empty.mp4").close();
  EXPECT_FALSE(hasValidMedia(folder.path() + "/missing.mp4", VideoMode::mp4, "/ffmpeg", fake));
  EXPECT_FALSE(hasValidMedia(folder.path() + "/empty.mp4", VideoMode::mp3, "/ffmpeg", fake));
  EXPECT_TRUE(fake.calls().empty());

  std::ofstream(folder.path() + "/file.mp4") << "x";
  EXPECT_TRUE(hasValidMedia(folder.path() + "/file.mp4", VideoMode::mp4, "/ffmpeg", fake));
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].arguments,
            EnginePolicy::verifyArguments(folder.path() + "/file.mp4", VideoMode::mp4));
}

TEST(OutputVerifierTest, ACheckThatNeverEndsIsBounded) {
  TemporaryFolder fake;
  ::setenv("ZARNEL_FAKE_DIR", fake.path().c_str(), 1);
  // Ignores the polite stop, and would outlast every wait here.
  std::ofstream(fake.path() + "/ffmpeg.sh") << "trap '' TERM; sleep 600 & wait\n";
  std::ofstream(fake.path() + "/file.mp4") << "x";
  std::atomic<bool> done{false};
  bool valid = true;
  std::thread check([&] {
    valid = hasValidMedia(fake.path() + "/file.mp4", VideoMode::mp4, testing::fakeTool("ffmpeg"),
                          runner, 300ms);
    done = true;
  });
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }, 60s)) << "the check waits for its program";
  while (!done) {  // so that a check that waits ends, and the test with it
    for (pid_t pid : testing::childPids()) ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  check.join();
  EXPECT_FALSE(valid);
  EXPECT_TRUE(testing::childPids().empty());
}

}  // namespace
}  // namespace zarnel
