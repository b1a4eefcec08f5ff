// The tool routes over real sockets, with the keeper's side effects in
// memory.

#include "core/server/tools_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_keeper_parts.h"
#include "tests/support/http_client.h"
#include "tests/support/job_waits.h"

namespace zarnel {
namespace {

using testing::kJSONType;
using testing::kMarker;
using testing::kPageOrigin;

class ToolsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.files->put("/engine/yt-dlp", "version:2023.03.04");
    start(std::nullopt);
  }
  void start(std::optional<std::string> environment) {
    server_.reset();
    keeper_ = std::make_shared<ToolKeeper>(
        ToolKeeper::Settings{"/engine/yt-dlp", std::move(environment),
                             testing::FakeRelease::kDocument, true},
        fakes_.parts());
    VideoJobManager::Options options;
    options.chooseYtDlp = [keeper = keeper_] { return keeper->ytDlpForJob(); };
    // Both tools the manager is given exist; the health follows the keeper.
    manager_ = std::make_shared<VideoJobManager>("/usr/bin/yt-dlp", "/usr/bin/ffmpeg",
                                                 folder_.path(), options);
    server_ = std::make_unique<LocalHTTPServer>(0, manager_, keeper_);
    server_->start();
  }
  std::optional<testing::HTTPResponse> send(std::string_view method, std::string_view target,
                                            std::initializer_list<std::string_view> headers,
                                            std::string_view body = {}) {
    return testing::exchange(server_->port(),
                             testing::makeRequest(method, target, server_->port(), headers, body));
  }

  testing::TemporaryFolder folder_;
  testing::FakeKeeperParts fakes_;
  std::shared_ptr<ToolKeeper> keeper_;
  std::shared_ptr<VideoJobManager> manager_;
  std::unique_ptr<LocalHTTPServer> server_;
};

TEST_F(ToolsRoutesTest, StatusIsGatedLikeTheJobRoutes) {
  auto answer = send("GET", "/api/video/tools", {kPageOrigin});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"state":"idle","message":null,"progress":null,"automaticChecks":true,)"
            R"("ytDlp":{"name":"yt-dlp","version":null,"source":"bundled","latestVersion":null,"checkedAt":null},)"
            R"("runtime":{"name":null,"version":null,"source":null,"latestVersion":null,"checkedAt":null}})");
  EXPECT_EQ(send("GET", "/api/video/tools", {})->status, 403);
  EXPECT_EQ(send("POST", "/api/video/tools/update", {kPageOrigin, kJSONType}, "{}")->status, 403);
  EXPECT_EQ(send("POST", "/api/video/tools/update", {kPageOrigin, kMarker}, "{}")->status, 400);
  for (auto [method, path] : {std::pair{"GET", "/api/video/tools/update"},
                              std::pair{"POST", "/api/video/tools"},
                              std::pair{"GET", "/api/video/tools/"}}) {
    auto wrong = send(method, path, {kPageOrigin, kMarker, kJSONType}, "{}");
    EXPECT_EQ(wrong->status, 404) << method << " " << path;
    EXPECT_EQ(wrong->body, R"({"error":"没有这个本机接口。"})");
  }
  EXPECT_TRUE(fakes_.fetcher->requests().empty());
}

TEST_F(ToolsRoutesTest, UpdateStartsACheckAndAnswersAtOnce) {
  testing::FakeRelease::publish(*fakes_.fetcher, "2099.02.01", "version:2099.02.01");
  auto gate = std::make_shared<testing::Gate>();
  fakes_.fetcher->holdAt(testing::FakeRelease::kDocument, gate);
  auto answer = send("POST", "/api/video/tools/update", {kPageOrigin, kMarker, kJSONType}, "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["state"], "checking");
  // A second request while the first check runs starts nothing.
  EXPECT_EQ(send("POST", "/api/video/tools/update", {kPageOrigin, kMarker, kJSONType}, "{}")->status,
            202);
  gate->open();
  ASSERT_TRUE(testing::eventually([&] {
    return nlohmann::json::parse(send("GET", "/api/video/tools", {kPageOrigin})->body)["state"] ==
           "idle";
  }));
  nlohmann::json status = nlohmann::json::parse(send("GET", "/api/video/tools", {kPageOrigin})->body);
  EXPECT_EQ(status["ytDlp"]["source"], "managed");
  EXPECT_EQ(status["ytDlp"]["version"], "2099.02.01");
  EXPECT_EQ(status["ytDlp"]["latestVersion"], "2099.02.01");
  EXPECT_EQ(status["ytDlp"]["checkedAt"], "2026-01-01T00:00:00Z");
  int documents = 0;
  for (const std::string& url : fakes_.fetcher->requests()) {
    documents += url == testing::FakeRelease::kDocument;
  }
  EXPECT_EQ(documents, 1);

  // Removing the managed copy returns to the yt-dlp beside the engine,
  // except while a check runs.
  auto again = std::make_shared<testing::Gate>();
  fakes_.fetcher->holdAt(testing::FakeRelease::kDocument, again);
  ASSERT_TRUE(keeper_->requestCheck());
  auto refused = send("POST", "/api/video/tools/remove", {kPageOrigin, kMarker, kJSONType}, "{}");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["ytDlp"]["source"], "managed");
  again->open();
  ASSERT_TRUE(testing::eventually([&] { return keeper_->status().state == KeeperState::idle; }));
  auto removed = send("POST", "/api/video/tools/remove", {kPageOrigin, kMarker, kJSONType}, "{}");
  EXPECT_EQ(removed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(removed->body)["ytDlp"]["source"], "bundled");
}

// The health body is as it always was; its readiness follows the keeper's
// choice of yt-dlp.
TEST_F(ToolsRoutesTest, HealthFollowsTheChosenYtDlp) {
  start("/usr/bin/yt-dlp");
  EXPECT_EQ(send("GET", "/api/video/health", {})->body,
            R"({"ok":true,"version":"1.0.0","ytDlp":true,"ffmpeg":true})");
  start("/nonexistent/yt-dlp");
  EXPECT_EQ(send("GET", "/api/video/health", {})->body,
            R"({"ok":false,"version":"1.0.0","ytDlp":false,"ffmpeg":false})");
}

}  // namespace
}  // namespace zarnel
