// The gate and the routes, black-box over real sockets, end to end: the
// engine's real job registry behind them (with missing or scripted tools),
// and for the tool routes the real keeper with its side effects in memory.
// The routes on their own, over fakes, are in api_router_test.cc and
// tools_routes_test.cc.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/policy/unicode_text.h"
#include "core/tools/tool_keeper.h"
#include "tests/support/fake_keeper_parts.h"
#include "tests/support/fake_tool_network.h"
#include "tests/support/held_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/job_waits.h"
#include "tests/support/test_servers.h"

namespace zarnel::testing {
namespace {

constexpr const char* kNoCORS = nullptr;

class ApiTest : public ::testing::Test {
 protected:
  std::string request(std::string_view method, std::string_view target,
                      std::initializer_list<std::string_view> lines, std::string_view body = {},
                      bool withHost = true) {
    std::string out = makeRequest(method, target, engine_.port(), lines, body);
    if (!withHost) out.erase(out.find("Host:"), out.find("\r\n", out.find("Host:")) + 2 - out.find("Host:"));
    return out;
  }

  void expectAnswer(const std::string& bytes, int status, const std::string& body,
                    const char* corsOrigin) {
    auto response = exchange(engine_.port(), bytes);
    ASSERT_TRUE(response) << bytes;
    EXPECT_EQ(response->status, status) << bytes;
    if (!body.empty()) {
      EXPECT_EQ(response->body, body) << bytes;
    }
    if (corsOrigin == kNoCORS) {
      EXPECT_FALSE(response->headers.contains("access-control-allow-origin")) << bytes;
    } else {
      EXPECT_EQ(response->headers["access-control-allow-origin"], corsOrigin) << bytes;
      EXPECT_EQ(response->headers["access-control-allow-methods"], "GET, POST, OPTIONS");
      EXPECT_EQ(response->headers["access-control-allow-headers"], "content-type, x-zarnel-request");
      EXPECT_EQ(response->headers["access-control-allow-private-network"], "true");
      EXPECT_EQ(response->headers["vary"], "Origin");
    }
  }

  std::string submitJob() {
    auto response = engine_.post("/api/video/jobs", R"({"url":"https://example.com/watch?v=1","mode":"mp4"})");
    EXPECT_TRUE(response && response->status == 202);
    return nlohmann::json::parse(response->body).at("id").get<std::string>();
  }

  TestEngine engine_;
};

TEST_F(ApiTest, GateChecksInOrder) {
  const std::string port = std::to_string(engine_.port());
  const std::string forbidden = R"({"error":"来源未获许可。"})";
  const std::string hostLine = "Host: localhost:" + port;
  struct Case {
    std::string bytes;
    int status;
    std::string body;
    const char* cors;
  } cases[] = {
      {"garbage\r\n\r\n", 400, R"({"error":"无效请求。"})", kNoCORS},
      // Host: missing, without port, other port, capitals; checked before the preflight.
      {request("GET", "/api/video/health", {}, {}, false), 403, forbidden, kNoCORS},
      {"GET /api/video/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, forbidden, kNoCORS},
      {"GET /api/video/health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403, forbidden, kNoCORS},
      {"OPTIONS /x HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\nOrigin: https://zarnel.app\r\n\r\n",
       403, forbidden, kNoCORS},
      {"GET /api/video/health HTTP/1.1\r\n" + hostLine + "\r\n\r\n", 200, "", kNoCORS},
      {request("GET", "/api/video/health?probe=1", {}), 200, "", kNoCORS},
      // Origin.
      {request("GET", "/api/video/health", {"Origin: https://evil.example"}), 403, forbidden, kNoCORS},
      {request("OPTIONS", "/api/video/jobs", {}), 403, forbidden, kNoCORS},
      {request("GET", "/api/video/jobs/x", {}), 403, forbidden, kNoCORS},
      {request("GET", "/api/video/jobs", {}), 403, forbidden, kNoCORS},
      {request("POST", "/api/video/jobs/clear", {kPageOrigin, kJSONType}), 403,
       R"({"error":"缺少 Zarnel 请求标记。"})", "https://zarnel.app"},
      {request("POST", "/api/video/jobs/x/open", {kPageOrigin, kMarker}), 400,
       R"({"error":"只接受 JSON 请求。"})", "https://zarnel.app"},
      // Preflight: any path, 204, no body.
      {request("OPTIONS", "/no/such/route", {"Origin: HTTPS://ZARNEL.APP"}), 204, "", "HTTPS://ZARNEL.APP"},
      {request("OPTIONS", "/api/video/jobs", {"Origin: http://localhost:5173"}), 204, "", "http://localhost:5173"},
      // Method.
      {request("get", "/api/video/health", {kPageOrigin}), 405, R"({"error":"不支持此请求方法。"})", "https://zarnel.app"},
      {request("DELETE", "/api/video/jobs/x", {kPageOrigin}), 405, "", "https://zarnel.app"},
      // Marker before content type.
      {request("POST", "/api/video/jobs", {kPageOrigin}), 403, R"({"error":"缺少 Zarnel 请求标记。"})", "https://zarnel.app"},
      {request("POST", "/api/video/jobs", {kPageOrigin, "x-zarnel-request: 2", kJSONType}), 403, "", "https://zarnel.app"},
      {request("POST", "/api/video/jobs", {kPageOrigin, kMarker, "Content-Type: text/plain"}), 400,
       R"({"error":"只接受 JSON 请求。"})", "https://zarnel.app"},
      {request("POST", "/api/video/jobs", {kPageOrigin, kMarker}), 400, R"({"error":"只接受 JSON 请求。"})", "https://zarnel.app"},
      {request("POST", "/api/video/jobs/none/cancel",
               {kPageOrigin, "X-Zarnel-Request:  1 ", "Content-Type: Application/JSON; charset=UTF-8"}),
       409, R"({"ok":false})", "https://zarnel.app"},
  };
  for (const Case& c : cases) expectAnswer(c.bytes, c.status, c.body, c.cors);

  auto preflight = exchange(engine_.port(), request("OPTIONS", "/x", {kPageOrigin}));
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->headers["content-length"], "0");
  EXPECT_EQ(preflight->body, "");
}

TEST_F(ApiTest, RoutesAndTheirRefusals) {
  std::string id = submitJob();
  const std::string noApi = R"({"error":"没有这个本机接口。"})";
  const std::string noAction = R"({"error":"没有这个下载任务操作。"})";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/video/health/", 404, noApi},
      {"GET", "/api/video/jobs/", 404, noApi},
      {"POST", "/api/video/jobs/", 404, noApi},
      {"POST", "/api/video/health", 404, noApi},
      {"GET", "/api/video", 404, noApi},
      {"GET", "/API/video/jobs/" + id, 404, noApi},
      {"GET", "/api/video/jobs/" + id + "/", 200, ""},
      {"GET", "//api//video/jobs//" + id, 200, ""},
      {"GET", "/api/video/jobs/unknown", 404, R"({"error":"下载任务不存在。"})"},
      {"POST", "/api/video/jobs/" + id, 404, noAction},
      {"GET", "/api/video/jobs/" + id + "/cancel", 404, noAction},
      {"POST", "/api/video/jobs/" + id + "/CANCEL", 404, noAction},
      {"POST", "/api/video/jobs/" + id + "/cancel/x", 404, noAction},
      {"POST", "/api/video/jobs/unknown/cancel", 409, R"({"ok":false})"},
      {"POST", "/api/video/jobs/unknown/reveal", 409, R"({"ok":false})"},
      {"POST", "/api/video/jobs/" + id + "/reveal", 409, R"({"ok":false})"},
      {"POST", "/api/video/jobs/unknown/open", 409, R"({"ok":false})"},
      {"POST", "/api/video/jobs/" + id + "/open", 409, R"({"ok":false})"},
      {"GET", "/api/video/jobs/" + id + "/open", 404, noAction},
      {"POST", "/api/video/jobs/" + id + "/OPEN", 404, noAction},
      {"GET", "/api/video/jobs/clear", 404, R"({"error":"下载任务不存在。"})"},
      {"POST", "/api/video/jobs/clear/x", 404, noAction},
      {"POST", "/api/video/jobs/CLEAR", 404, noAction},
      {"POST", "//api/video/jobs/clear/", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    auto response = c.method == "GET" ? engine_.get(c.target) : engine_.post(c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body) << c.method << " " << c.target;
    }
  }
}

// The list holds every job the engine knows with its address and times;
// clearing forgets the endings. (The tools are missing here, so each job
// fails at once.)
TEST_F(ApiTest, ListAndClear) {
  auto list = [&] {
    auto response = engine_.get("/api/video/jobs");
    EXPECT_TRUE(response && response->status == 200);
    return nlohmann::json::parse(response ? response->body : "{}");
  };
  EXPECT_EQ(list(), nlohmann::json::parse(R"({"jobs":[]})"));
  const std::string first = submitJob();
  const std::string second = submitJob();
  EXPECT_EQ(awaitEnding(engine_.manager(), first), "failed");
  EXPECT_EQ(awaitEnding(engine_.manager(), second), "failed");
  nlohmann::json jobs = list()["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["id"], second);  // the newest ending first
  EXPECT_EQ(jobs[1]["id"], first);
  for (const nlohmann::json& job : jobs) {
    EXPECT_EQ(job["url"], "https://example.com/watch?v=1");
    EXPECT_TRUE(job["createdAt"].is_string());
    EXPECT_TRUE(job["finishedAt"].is_string());
    EXPECT_FALSE(job.contains("stage"));
    EXPECT_EQ(nlohmann::json::parse(engine_.get("/api/video/jobs/" + job["id"].get<std::string>())->body),
              job);
  }
  auto cleared = engine_.post("/api/video/jobs/clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  EXPECT_EQ(cleared->body, R"({"ok":true})");
  EXPECT_EQ(list(), nlohmann::json::parse(R"({"jobs":[]})"));
  EXPECT_EQ(engine_.get("/api/video/jobs/" + first)->status, 404);
}

TEST_F(ApiTest, HealthReportsTheToolsAsOneValue) {
  auto response = engine_.get("/api/video/health", false);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":false,"version":"1.0.0","ytDlp":false,"ffmpeg":false})");

  TestEngine ready("/bin/true", "/bin/true");
  response = ready.get("/api/video/health");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, R"({"ok":true,"version":"1.0.0","ytDlp":true,"ffmpeg":true})");
}

TEST_F(ApiTest, SubmitBodies) {
  const std::string invalid = R"({"error":"请求内容无效。"})";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, invalid},
      {"not json", 400, invalid},
      {R"(["https://example.com/v","mp4"])", 400, invalid},
      {R"("text")", 400, invalid},
      {R"({"url":"https://example.com/v","mode":"mp4","n":1})", 400, invalid},
      {R"({"url":"https://example.com/v","mode":null})", 400, invalid},
      {R"({"url":"https://example.com/v","mode":"mp4","x":{}})", 400, invalid},
      {R"({"url":"https://example.com/v"})", 400, invalid},
      {R"({"mode":"mp4"})", 400, invalid},
      {R"({"url":"https://example.com/v","mode":"MP4"})", 400, R"({"error":"下载模式无效。"})"},
      {R"({"url":"http://127.0.0.1/v","mode":"MP4"})", 400, R"({"error":"下载模式无效。"})"},
      {R"({"url":"https://example.com/v","mode":"mp3","note":"extra"})", 202, ""},
  };
  for (const Case& c : cases) {
    auto response = engine_.post("/api/video/jobs", c.body);
    ASSERT_TRUE(response) << c.body;
    EXPECT_EQ(response->status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(response->body, c.error) << c.body;
    }
  }
  auto local = engine_.post("/api/video/jobs", R"({"url":"http://127.0.0.1/v","mode":"mp4"})");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 400);
  EXPECT_NE(local->body, invalid);

  auto accepted = engine_.post("/api/video/jobs", R"({"url":"https://example.com/v","mode":"mp3"})");
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 202);
  auto job = nlohmann::json::parse(accepted->body);
  EXPECT_EQ(job["mode"], "mp3");
  EXPECT_EQ(job["requestedMode"], "mp3");
  EXPECT_EQ(job["id"].get<std::string>().size(), 36u);
  auto polled = engine_.get("/api/video/jobs/" + job["id"].get<std::string>());
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 200);
  EXPECT_EQ(nlohmann::json::parse(polled->body)["id"], job["id"]);
}

TEST_F(ApiTest, CancelAnswersOnceForAQueuedJob) {
  // A first job holds the single job queue until released, so the second
  // one is certainly still "queued" when it is cancelled.
  HeldTools tools;
  TestEngine engine(fakeTool("yt-dlp"), fakeTool("ffmpeg"), withoutPauses());
  auto submit = [&] {
    auto response =
        engine.post("/api/video/jobs", R"({"url":"https://example.com/watch?v=1","mode":"mp4"})");
    EXPECT_TRUE(response && response->status == 202);
    return response ? nlohmann::json::parse(response->body).value("id", "") : "";
  };
  const std::string holding = submit();
  const std::string queued = submit();

  const std::string cancel = "/api/video/jobs/" + queued + "/cancel";
  auto first = engine.post(cancel);
  auto second = engine.post(cancel);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"ok":true})");
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, R"({"ok":false})");
  auto job = engine.get("/api/video/jobs/" + queued);
  ASSERT_TRUE(job);
  EXPECT_EQ(nlohmann::json::parse(job->body)["status"], "cancelled");

  // Jobs run one at a time in admission order: once a job admitted after the
  // release has ended, the cancelled job's turn is over too. By then no
  // stand-in tool may be left.
  tools.release();
  const std::string last = submit();
  EXPECT_EQ(awaitEnding(engine.manager(), holding), "failed");
  EXPECT_EQ(awaitEnding(engine.manager(), last), "failed");
  EXPECT_EQ(awaitEnding(engine.manager(), queued), "cancelled");
  EXPECT_FALSE(tools.pids().empty());
  EXPECT_EQ(tools.unfinished(), std::vector<pid_t>{});
}

// A failed job's detail as the page receives it through the gate: the
// stand-in downloader's probe prints its proxy options file (the address
// with the job's credentials), then an error line far over the bound with
// bad bytes, control characters and someone's credentials in an address.
TEST_F(ApiTest, AFailedJobsDetailIsBoundedAndCleaned) {
  TemporaryFolder fake;
  ::setenv("ZARNEL_FAKE_DIR", fake.path().c_str(), 1);
  std::ofstream(fake.path() + "/probe.sh")
      << "prev=\"\"; for a in \"$@\"; do\n"
         "  [ \"$prev\" = --config-locations ] && cat \"$a\" >&2\n"
         "  prev=\"$a\"\n"
         "done\n"
         "printf 'WARNING: slow\\nERROR: [generic] page: HTTP Error 404: Not Found via "
         "http://alice:hunter2@cache.example/ \\033[0;31mred\\033[0m \\001\\377\\376 ' >&2\n"
         "printf '%0700d\\n' 0 | tr 0 x >&2\n"
         "printf 'WARNING: after the error\\n' >&2\n"
         "exit 1\n";
  std::ofstream(fake.path() + "/download.sh") << "exit 1\n";
  VideoJobManager::Options options = withoutPauses();
  auto network = std::make_shared<FakeToolNetwork>();
  options.proxy = network;
  TestEngine engine(fakeTool("yt-dlp"), fakeTool("ffmpeg"), options);
  auto submitted =
      engine.post("/api/video/jobs", R"({"url":"https://example.com/watch?v=1","mode":"mp4"})");
  ASSERT_TRUE(submitted && submitted->status == 202);
  const std::string id = nlohmann::json::parse(submitted->body).at("id").get<std::string>();
  ASSERT_EQ(awaitEnding(engine.manager(), id), "failed");

  auto answer = engine.get("/api/video/jobs/" + id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  nlohmann::json job = nlohmann::json::parse(answer->body);  // throws on bad UTF-8
  EXPECT_EQ(job["error"], "页面不存在或已被删除。");
  EXPECT_EQ(job["updateMayHelp"], false);
  ASSERT_TRUE(job["detail"].is_string()) << answer->body;
  const std::string detail = job["detail"];
  EXPECT_TRUE(detail.starts_with("ERROR: [generic] page: HTTP Error 404: Not Found via "
                                 "http://***@cache.example/ red  \uFFFD\uFFFD xxx"))
      << detail;
  EXPECT_TRUE(detail.ends_with("x…")) << detail;
  EXPECT_EQ(truncateCharacters(detail, 500, "…"), detail);
  EXPECT_NE(truncateCharacters(detail, 499, "…"), detail);
  for (unsigned char c : detail) EXPECT_GE(c, 0x20) << detail;
  for (std::string_view secret : {std::string_view("hunter2"), FakeToolNetwork::kPassword}) {
    EXPECT_EQ(answer->body.find(secret), std::string::npos) << answer->body;
  }
  EXPECT_FALSE(std::ifstream(fake.path() + "/calls").fail()) << "the stand-in ran";
}

// The real keeper (its fetches, files and programs in memory) choosing the
// yt-dlp of the real registry's jobs, as the engine wires them.
class ApiToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.files->put("/engine/yt-dlp", "version:2023.03.04");
    start(std::nullopt);
  }
  void start(std::optional<std::string> environment) {
    engine_.reset();
    keeper_ = std::make_shared<ToolKeeper>(
        ToolKeeper::Settings{"/engine/yt-dlp", std::move(environment), FakeRelease::kDocument,
                             true},
        fakes_.parts());
    VideoJobManager::Options options;
    options.chooseYtDlp = [keeper = keeper_] { return keeper->ytDlpForJob(); };
    // Both tools the registry is given exist; the health follows the keeper.
    engine_ = std::make_unique<TestEngine>("/usr/bin/yt-dlp", "/usr/bin/ffmpeg", options, keeper_);
  }
  std::optional<HTTPResponse> send(std::string_view method, std::string_view target,
                                   std::initializer_list<std::string_view> headers,
                                   std::string_view body = {}) {
    return exchange(engine_->port(), makeRequest(method, target, engine_->port(), headers, body));
  }

  FakeKeeperParts fakes_;
  std::shared_ptr<ToolKeeper> keeper_;
  std::unique_ptr<TestEngine> engine_;
};

TEST_F(ApiToolsTest, StatusIsGatedLikeTheJobRoutes) {
  auto answer = send("GET", "/api/video/tools", {kPageOrigin});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"state":"idle","message":null,"progress":null,"automaticChecks":true,"boxed":false,)"
            R"("ytDlp":{"name":"yt-dlp","version":null,"source":"bundled","latestVersion":null,"checkedAt":null},)"
            R"("runtime":{"name":null,"version":null,"source":null,"latestVersion":null,"checkedAt":null,"message":null}})");
  EXPECT_EQ(send("GET", "/api/video/tools", {})->status, 403);
  EXPECT_EQ(send("POST", "/api/video/tools/update", {kPageOrigin, kJSONType}, "{}")->status, 403);
  EXPECT_EQ(send("POST", "/api/video/tools/update", {kPageOrigin, kMarker}, "{}")->status, 400);
  EXPECT_TRUE(fakes_.fetcher->requests().empty());
}

TEST_F(ApiToolsTest, UpdateStartsACheckAndAnswersAtOnce) {
  FakeRelease::publish(*fakes_.fetcher, "2099.02.01", "version:2099.02.01");
  auto gate = std::make_shared<Gate>();
  fakes_.fetcher->holdAt(FakeRelease::kDocument, gate);
  auto answer = send("POST", "/api/video/tools/update", {kPageOrigin, kMarker, kJSONType}, "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["state"], "checking");
  // A second request while the first check runs starts nothing.
  EXPECT_EQ(send("POST", "/api/video/tools/update", {kPageOrigin, kMarker, kJSONType}, "{}")->status,
            202);
  gate->open();
  ASSERT_TRUE(eventually([&] {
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
    documents += url == FakeRelease::kDocument;
  }
  EXPECT_EQ(documents, 1);

  // Removing the managed copy returns to the yt-dlp beside the engine,
  // except while a check runs.
  auto again = std::make_shared<Gate>();
  fakes_.fetcher->holdAt(FakeRelease::kDocument, again);
  ASSERT_TRUE(keeper_->requestCheck());
  auto refused = send("POST", "/api/video/tools/remove", {kPageOrigin, kMarker, kJSONType}, "{}");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["ytDlp"]["source"], "managed");
  again->open();
  ASSERT_TRUE(eventually([&] { return keeper_->status().state == KeeperState::idle; }));
  auto removed = send("POST", "/api/video/tools/remove", {kPageOrigin, kMarker, kJSONType}, "{}");
  EXPECT_EQ(removed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(removed->body)["ytDlp"]["source"], "bundled");
}

// The health body is as it always was; its readiness follows the keeper's
// choice of yt-dlp.
TEST_F(ApiToolsTest, HealthFollowsTheChosenYtDlp) {
  start("/usr/bin/yt-dlp");
  EXPECT_EQ(send("GET", "/api/video/health", {})->body,
            R"({"ok":true,"version":"1.0.0","ytDlp":true,"ffmpeg":true})");
  start("/nonexistent/yt-dlp");
  EXPECT_EQ(send("GET", "/api/video/health", {})->body,
            R"({"ok":false,"version":"1.0.0","ytDlp":false,"ffmpeg":false})");
}

}  // namespace
}  // namespace zarnel::testing
