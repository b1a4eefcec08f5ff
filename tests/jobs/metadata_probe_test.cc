#include "core/jobs/metadata_probe.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "core/policy/engine_policy_error.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::TemporaryFolder;

TEST(HasVideoTrackTest, Cases) {
  struct Case {
    const char* json;
    bool expected;
  } cases[] = {
      {R"({"formats":[{"vcodec":"avc1.64001F"}]})", true},
      {R"({"formats":[{"vcodec":"none"},{"vcodec":"vp9"}]})", true},
      {R"({"formats":[{"vcodec":"NONE"},{"vcodec":"None"},{"vcodec":""}]})", false},
      {R"({"formats":[{"vcodec":null}]})", true},           // codec unknown
      {R"({"formats":[{"url":"x"}]})", true},               // codec unknown
      {R"({"formats":[{"vcodec":7},{"vcodec":"none"}]})", false},
      {R"({"formats":[{"vcodec":"avc1"}, 3]})", false},     // a non-object voids the list
      {R"({"formats":{"vcodec":"avc1"}})", false},
      {R"({"title":"x"})", false},
      {R"({"formats":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(hasVideoTrack(nlohmann::json::parse(c.json)), c.expected);
  }
}

class MetadataProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZARNEL_FAKE_DIR", fake_.path().c_str(), 1); }
  void probeScript(const std::string& body) { std::ofstream(fake_.path() + "/probe.sh") << body; }
  bool errorFileExists() {
    return std::filesystem::exists(tmp_.path() + "/zarnel-video-" + id_ + "-metadata.stderr");
  }
  nlohmann::json probe() { return readMetadata(job_, testing::fakeTool("yt-dlp"), tmp_.path()); }

  TemporaryFolder fake_, tmp_;
  std::string id_ = "0f8c7d1e-0000-4000-8000-000000000001";
  VideoJob job_{id_, "http://media.example.test/a b", VideoMode::mp4};
};

TEST_F(MetadataProbeTest, ReturnsTheObjectAndPassesTheArguments) {
  probeScript("echo '{\"title\":\"t\",\"formats\":[]}'; echo noise >&2\n");
  EXPECT_EQ(probe()["title"], "t");
  EXPECT_FALSE(errorFileExists());
  std::ifstream calls(fake_.path() + "/calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line,
            "--ignore-config --dump-single-json --no-warnings --no-playlist --skip-download "
            "--socket-timeout 20 http://media.example.test/a b");
  MutexLock l(&job_.lock);
  EXPECT_EQ(job_.process, nullptr);
}

TEST_F(MetadataProbeTest, FailuresCarryTheCapturedErrorOutput) {
  struct Case {
    const char* script;
    const char* description;
  } cases[] = {
      {"printf 'ERROR: HTTP Error 403: Forbidden\\n' >&2; exit 1\n",
       "ERROR: HTTP Error 403: Forbidden\n"},
      {"echo '{\"title\":\"t\"}'; exit 2\n", ""},  // valid JSON, non-zero exit
      {"echo '[]'\n", ""},
      {"echo 'not json'; printf 'why' >&2\n", "why"},
      {"printf '\\377\\376' >&2; exit 1\n", ""},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    probeScript(c.script);
    try {
      probe();
      ADD_FAILURE() << "no error";
    } catch (const EnginePolicyError&) {
      ADD_FAILURE() << "policy error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.domain(), kErrorDomain);
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.description(), c.description);
    }
    EXPECT_FALSE(errorFileExists());
  }
}

TEST_F(MetadataProbeTest, OutputLimitIsExactAndTheChildIsReaped) {
  // "{}" padded with white space to exactly the limit is a valid object.
  probeScript("printf '{}'; head -c 20971518 /dev/zero | tr '\\0' ' '\n");
  EXPECT_TRUE(probe().is_object());

  for (const char* script : {"printf '{}'; head -c 20971519 /dev/zero | tr '\\0' ' '\n",
                             "trap '' TERM; cat /dev/zero\n"}) {
    SCOPED_TRACE(script);
    probeScript(script);
    try {
      probe();
      ADD_FAILURE() << "accepted";
    } catch (const EnginePolicyError& e) {
      EXPECT_EQ(e.errorCase(), EnginePolicyError::invalidURL);
    }
    EXPECT_FALSE(errorFileExists());
    EXPECT_TRUE(testing::childPids().empty());
  }
}

TEST_F(MetadataProbeTest, CancelAndLaunchFailure) {
  probeScript("sleep 30\n");
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    job_.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(probe(), EngineError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(testing::childPids().empty());

  // Cancelled before the launch: the tool is stopped as soon as it registers.
  EXPECT_THROW(probe(), EngineError);

  EXPECT_THROW(readMetadata(job_, fake_.path() + "/missing", tmp_.path()), EngineError);
  EXPECT_FALSE(errorFileExists());
}

}  // namespace
}  // namespace zarnel
