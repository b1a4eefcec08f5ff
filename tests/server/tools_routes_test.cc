// The tool routes in memory: the gate over a keeper that records what it is
// asked, and jobs that must never be asked. The real keeper behind the
// routes, over sockets, is in api_test.cc.

#include "core/server/tools_routes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/server/request_gate.h"
#include "tests/support/api_requests.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/fake_tools_service.h"

namespace zarnel::testing {
namespace {

using Calls = std::vector<std::string>;

// The keeper's status as it starts here: a managed yt-dlp whose version is
// known.
ToolsStatus startingStatus() {
  ToolsStatus status;
  status.ytDlp.name = "yt-dlp";
  status.ytDlp.version = "2023.03.04";
  status.ytDlp.source = ToolSource::managed;
  return status;
}

class ToolsRoutesTest : public ::testing::Test {
 protected:
  // The status and body of the gate's answer.
  std::pair<int, std::string> answer(const std::optional<HTTPRequest>& request) {
    std::string bytes = gate_.answer(request).bytes();
    size_t headEnd = bytes.find("\r\n\r\n");
    EXPECT_NE(headEnd, std::string::npos) << bytes;
    return {std::stoi(bytes.substr(9, 3)), bytes.substr(headEnd + 4)};
  }

  std::shared_ptr<FakeJobService> jobs_ = std::make_shared<FakeJobService>();
  std::shared_ptr<FakeToolsService> keeper_ = std::make_shared<FakeToolsService>(startingStatus());
  RequestGate gate_{kAPIPort, 0, jobs_, keeper_};
};

TEST_F(ToolsRoutesTest, StatusIsGatedLikeTheJobRoutes) {
  EXPECT_EQ(answer(pageGet("/api/video/tools")),
            std::pair(200, startingStatus().toJSON()));
  HTTPRequest withoutMarker = pagePost("/api/video/tools/update");
  withoutMarker.headers.erase("x-zarnel-request");
  HTTPRequest withoutJSON = pagePost("/api/video/tools/update");
  withoutJSON.headers.erase("content-type");
  EXPECT_EQ(answer(pageGet("/api/video/tools", false)).first, 403);
  EXPECT_EQ(answer(withoutMarker).first, 403);
  EXPECT_EQ(answer(withoutJSON).first, 400);
  for (HTTPRequest wrong : {pageGet("/api/video/tools/update"), pagePost("/api/video/tools"),
                            pageGet("/api/video/tools/"), pagePost("/api/video/tools/remove/")}) {
    EXPECT_EQ(answer(wrong), std::pair(404, std::string(R"({"error":"没有这个本机接口。"})")))
        << wrong.method << " " << wrong.path;
  }
  // Refused and unknown requests start nothing, and no tool route asks the
  // jobs anything.
  EXPECT_EQ(keeper_->calls(), Calls{});
  EXPECT_EQ(jobs_->calls(), Calls{});
}

// Each operation answers with the status read after it: a check shows as
// started, a refused removal as nothing changed.
TEST_F(ToolsRoutesTest, UpdateAndRemoveAnswerWithTheStatusAfterThem) {
  auto [status, body] = answer(pagePost("/api/video/tools/update"));
  EXPECT_EQ(status, 202);
  EXPECT_EQ(nlohmann::json::parse(body)["state"], "checking");
  // The keeper declines a second check while one runs; the request is
  // still accepted.
  EXPECT_EQ(answer(pagePost("/api/video/tools/update")).first, 202);
  EXPECT_EQ(keeper_->calls(), (Calls{"check", "check"}));

  auto [refused, refusedBody] = answer(pagePost("/api/video/tools/remove"));
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(refusedBody, keeper_->status().toJSON());
  EXPECT_EQ(nlohmann::json::parse(refusedBody)["ytDlp"]["source"], "managed");

  keeper_->finishCheck();
  auto [removed, removedBody] = answer(pagePost("/api/video/tools/remove"));
  EXPECT_EQ(removed, 200);
  EXPECT_EQ(nlohmann::json::parse(removedBody)["ytDlp"]["source"], "bundled");
  EXPECT_EQ(keeper_->calls(), (Calls{"check", "check", "remove", "remove"}));
  EXPECT_EQ(jobs_->calls(), Calls{});
}

// The channel is named in the body; anything but one of the two names is
// refused before the keeper hears of it.
TEST_F(ToolsRoutesTest, ChannelIsSetFromTheBodyAndRefusedWhileACheckRuns) {
  const std::string invalid = R"({"error":"请求内容无效。"})";
  for (const char* body : {"{}", R"({"channel":"master"})", R"({"channel":"Nightly"})",
                           R"({"channel":1})", R"({"channel":"stable","x":"y"})", "[]",
                           "not json"}) {
    EXPECT_EQ(answer(pagePost("/api/video/tools/channel", body)), std::pair(400, invalid))
        << body;
  }
  EXPECT_EQ(keeper_->calls(), Calls{});
  EXPECT_EQ(nlohmann::json::parse(answer(pageGet("/api/video/tools")).second)["channel"],
            "nightly");

  auto [switched, switchedBody] =
      answer(pagePost("/api/video/tools/channel", R"({"channel":"stable"})"));
  EXPECT_EQ(switched, 202);
  nlohmann::json status = nlohmann::json::parse(switchedBody);
  EXPECT_EQ(status["channel"], "stable");
  EXPECT_EQ(status["state"], "checking");

  // While that check runs the channel stays as it is.
  auto [refused, refusedBody] =
      answer(pagePost("/api/video/tools/channel", R"({"channel":"nightly"})"));
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(nlohmann::json::parse(refusedBody)["channel"], "stable");
  EXPECT_EQ(keeper_->calls(), (Calls{"channel:stable", "channel:nightly"}));

  HTTPRequest withoutMarker = pagePost("/api/video/tools/channel", R"({"channel":"stable"})");
  withoutMarker.headers.erase("x-zarnel-request");
  EXPECT_EQ(answer(withoutMarker).first, 403);
  EXPECT_EQ(answer(pageGet("/api/video/tools/channel")).first, 404);
  EXPECT_EQ(keeper_->calls(), (Calls{"channel:stable", "channel:nightly"}));
  EXPECT_EQ(jobs_->calls(), Calls{});
}

TEST(ToolsRoutesWithoutAKeeperTest, ThereAreNoToolRoutes) {
  RequestGate gate(kAPIPort, 0, std::make_shared<FakeJobService>());
  const std::string notFound = R"({"error":"没有这个本机接口。"})";
  for (const HTTPRequest& request :
       {pageGet("/api/video/tools"), pagePost("/api/video/tools/update"),
        pagePost("/api/video/tools/remove"), pagePost("/api/video/tools/channel")}) {
    std::string bytes = gate.answer(request).bytes();
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 404 Not Found\r\n")) << bytes;
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n" + notFound)) << bytes;
  }
}

}  // namespace
}  // namespace zarnel::testing
