// The gate's framing, called directly over jobs in memory: the bytes every
// answer goes out as. The checks and routes themselves are tested over
// sockets in api_test.cc.
#include "core/server/request_gate.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_job_service.h"

namespace zarnel {
namespace {

constexpr uint16_t kPort = 8767;
constexpr uint16_t kPagePort = 8766;
constexpr const char* kOrigin = "https://zarnel.app";

// The head every answer shares, up to and including X-Content-Type-Options.
std::string fixedHead(const std::string& statusLine, size_t bodySize) {
  return statusLine + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(bodySize) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
}

std::string corsHeaders(const std::string& origin) {
  return "Access-Control-Allow-Origin: " + origin +
         "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Headers: content-type, x-zarnel-request\r\n"
         "Access-Control-Allow-Private-Network: true\r\n"
         "Vary: Origin\r\n";
}

using Headers = std::map<std::string, std::string, std::less<>>;

HTTPRequest request(std::string method, std::string path, Headers headers, std::string body = {}) {
  headers.emplace("host", "127.0.0.1:" + std::to_string(kPort));
  return {std::move(method), std::move(path), std::move(headers), std::move(body)};
}

class RequestGateTest : public ::testing::Test {
 protected:
  // No tools ready, no job known; a submission is admitted.
  std::shared_ptr<testing::FakeJobService> jobs_ = std::make_shared<testing::FakeJobService>();
  RequestGate gate_{kPort, kPagePort, jobs_};
};

// Every status the API produces, with its status line; CORS headers exactly
// when the request came with an allowed Origin. (503, a queue that cannot
// start, is in api_router_test.cc.)
TEST_F(RequestGateTest, EveryStatusGoesOutWithItsStatusLine) {
  const std::string forbidden = R"({"error":"来源未获许可。"})";
  const Headers page = {{"origin", kOrigin}};
  const Headers post = {
      {"origin", kOrigin}, {"x-zarnel-request", "1"}, {"content-type", "application/json"}};
  struct Case {
    std::optional<HTTPRequest> request;
    std::string statusLine;
    std::string body;
    bool cors;
  } cases[] = {
      {std::nullopt, "HTTP/1.1 400 Bad Request", R"({"error":"无效请求。"})", false},
      {request("GET", "/api/video/health", {}), "HTTP/1.1 200 OK",
       R"({"ok":false,"version":"1.0.0","ytDlp":false,"ffmpeg":false})", false},
      {request("GET", "/api/video/health", page), "HTTP/1.1 200 OK",
       R"({"ok":false,"version":"1.0.0","ytDlp":false,"ffmpeg":false})", true},
      {request("OPTIONS", "/api/video/jobs", page), "HTTP/1.1 204 No Content", "", true},
      {HTTPRequest{"GET", "/api/video/health", {{"host", "127.0.0.1:1"}}, {}},
       "HTTP/1.1 403 Forbidden", forbidden, false},
      {request("GET", "/api/video/health", {{"origin", "https://evil.example"}}),
       "HTTP/1.1 403 Forbidden", forbidden, false},
      {request("POST", "/api/video/jobs", page), "HTTP/1.1 403 Forbidden",
       R"({"error":"缺少 Zarnel 请求标记。"})", true},
      {request("POST", "/api/video/jobs", post, "[]"), "HTTP/1.1 400 Bad Request",
       R"({"error":"请求内容无效。"})", true},
      {request("GET", "/api/video/jobs/unknown", page), "HTTP/1.1 404 Not Found",
       R"({"error":"下载任务不存在。"})", true},
      {request("DELETE", "/api/video/jobs/unknown", page), "HTTP/1.1 405 Method Not Allowed",
       R"({"error":"不支持此请求方法。"})", true},
      {request("POST", "/api/video/jobs/unknown/cancel", post), "HTTP/1.1 409 Conflict",
       R"({"ok":false})", true},
  };
  for (const Case& c : cases) {
    std::string expected = fixedHead(c.statusLine, c.body.size()) +
                           (c.cors ? corsHeaders(kOrigin) : "") + "\r\n" + c.body;
    EXPECT_EQ(gate_.answer(c.request).bytes(), expected);
  }
}

TEST_F(RequestGateTest, AnAdmittedJobIsAnswered202WithItsSnapshot) {
  std::string answer = gate_.answer(
      request("POST", "/api/video/jobs",
              {{"origin", "http://localhost:5173"}, {"x-zarnel-request", "1"},
               {"content-type", "application/json; charset=utf-8"}},
              R"({"url":"https://example.com/v","mode":"mp3"})")).bytes();
  size_t headEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << answer;
  std::string body = answer.substr(headEnd + 4);
  EXPECT_EQ(answer.substr(0, headEnd + 2),
            fixedHead("HTTP/1.1 202 Accepted", body.size()) + corsHeaders("http://localhost:5173"));
  nlohmann::json job = nlohmann::json::parse(body);
  EXPECT_EQ(job["mode"], "mp3");
  EXPECT_EQ(jobs_->calls(), std::vector<std::string>{"enqueue https://example.com/v mp3"});
  std::optional<VideoJobSnapshot> admitted = jobs_->snapshot(job["id"].get<std::string>());
  ASSERT_TRUE(admitted);
  EXPECT_EQ(body, admitted->toJSON());
}

}  // namespace
}  // namespace zarnel
