#include "core/jobs/metadata_probe.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "core/policy/engine_policy_error.h"
#include "core/policy/engine_policy.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"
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
      {R"({"formats":null,"vcodec":"avc1"})", false},
      {R"({"formats":[]})", false},
      {R"({"formats":[],"vcodec":"avc1"})", false},  // a list, even empty, decides
      // Without "formats" (a direct link served as application/octet-stream)
      // the document is its own one format.
      {R"({"title":"x"})", true},
      {R"({"vcodec":null})", true},
      {R"({"vcodec":"vp9"})", true},
      {R"({"vcodec":"none","acodec":"opus"})", false},
      {R"({"vcodec":"NONE"})", false},
      {R"({"vcodec":""})", false},
      {R"({"vcodec":5})", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(hasVideoTrack(nlohmann::json::parse(c.json)), c.expected);
  }
}

// The probe's own logic over tools played in memory.
class MetadataProbeTest : public ::testing::Test {
 protected:
  bool errorFileExists() {
    return std::filesystem::exists(tmp_.path() + "/zarnel-video-" + id_ + "-metadata.stderr");
  }
  std::string document() const { return tmp_.path() + "/document.json"; }
  nlohmann::json probe() {
    return readMetadata(job_, runner_, "/tools/yt-dlp", tmp_.path(), document());
  }
  void script(testing::ToolScript s) {
    runner_.setHandler([s](const testing::ToolCall&) { return s; });
  }

  TemporaryFolder tmp_;
  testing::FakeToolRunner runner_;
  std::string id_ = "0f8c7d1e-0000-4000-8000-000000000001";
  VideoJob job_{id_, "http://media.example.test/a b", VideoMode::mp4};
};

TEST_F(MetadataProbeTest, ReturnsTheObjectAndPassesTheArguments) {
  testing::ToolScript s = testing::FakeToolRunner::metadata("{\"title\":\"t\",\"formats\":[]}");
  s.errorOutput = "noise\n";
  s.chunk = 3;  // the document arrives in pieces
  script(s);
  EXPECT_EQ(probe()["title"], "t");
  EXPECT_FALSE(errorFileExists());
  // Saved as printed, for the download to read.
  std::ifstream saved(document());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()),
            "{\"title\":\"t\",\"formats\":[]}");
  ASSERT_EQ(runner_.calls().size(), 1u);
  EXPECT_EQ(runner_.calls()[0].executable, "/tools/yt-dlp");
  EXPECT_EQ(runner_.calls()[0].arguments, EnginePolicy::probeArguments("http://media.example.test/a b"));
  EXPECT_EQ(runner_.running(), 0);
}

TEST_F(MetadataProbeTest, FailuresCarryTheCapturedErrorOutput) {
  struct Case {
    const char* output;
    const char* errorOutput;
    int status;
    const char* description;
  } cases[] = {
      {"", "ERROR: HTTP Error 403: Forbidden\n", 1, "ERROR: HTTP Error 403: Forbidden\n"},
      {"{\"title\":\"t\"}", "", 2, ""},  // valid JSON, non-zero exit
      {"[]", "", 0, ""},
      {"not json", "why", 0, "why"},
      {"", "\xff\xfe", 1, "\uFFFD\uFFFD"},  // not UTF-8: replaced, never dropped
      {"", "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    testing::ToolScript s;
    s.output = c.output;
    s.errorOutput = c.errorOutput;
    s.status = c.status;
    script(s);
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
    EXPECT_FALSE(std::filesystem::exists(document()));
  }
}

TEST_F(MetadataProbeTest, LaunchFailureThrowsAndLeavesNoFile) {
  runner_.setHandler([](const testing::ToolCall&) -> testing::ToolScript {
    throw errnoError("无法启动外部工具", ENOENT);
  });
  EXPECT_THROW(probe(), EngineError);
  EXPECT_FALSE(errorFileExists());
}

// Real processes: the oversized output's child must be ended and reaped, and
// a cancel must reach the running tool.
class MetadataProbeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZARNEL_FAKE_DIR", fake_.path().c_str(), 1); }
  void probeScript(const std::string& body) { std::ofstream(fake_.path() + "/probe.sh") << body; }
  bool errorFileExists() {
    return std::filesystem::exists(tmp_.path() + "/zarnel-video-" + id_ + "-metadata.stderr");
  }
  nlohmann::json probe() {
    return readMetadata(job_, runner_, testing::fakeTool("yt-dlp"), tmp_.path(),
                        tmp_.path() + "/document.json");
  }

  TemporaryFolder fake_, tmp_;
  SubprocessToolRunner runner_;
  std::string id_ = "0f8c7d1e-0000-4000-8000-000000000001";
  VideoJob job_{id_, "http://media.example.test/a b", VideoMode::mp4};
};

TEST_F(MetadataProbeProcessTest, OutputLimitIsExactAndTheChildIsReaped) {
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

TEST_F(MetadataProbeProcessTest, CancelStopsTheRunningProbe) {
  probeScript("sleep 30\n");
  std::thread canceller([&] {
    testing::eventually([] { return !testing::childPids().empty(); });
    job_.cancel();
  });
  EXPECT_THROW(probe(), EngineError);
  canceller.join();
  EXPECT_TRUE(testing::childPids().empty());
  EXPECT_FALSE(errorFileExists());
}

}  // namespace
}  // namespace zarnel
