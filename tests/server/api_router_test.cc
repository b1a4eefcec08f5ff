// The router on its own, over jobs in memory that record what they are
// asked: which operation each route reaches, and what a submission answers
// when the jobs refuse it or cannot start it. The routes' refusals and their
// answers from the real registry are tested over sockets in api_test.cc.
#include "core/server/api_router.h"

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "core/policy/engine_policy_error.h"
#include "core/server/request_gate.h"
#include "tests/support/api_requests.h"
#include "tests/support/fake_job_service.h"

namespace zarnel::testing {
namespace {

using Calls = std::vector<std::string>;

constexpr const char* kSubmission = R"({"url":"https://example.com/watch?v=1","mode":"mp4"})";
constexpr const char* kCannotStart = "本机视频引擎暂时无法开始下载，请稍后再试。";

VideoJobSnapshot job(std::string id, JobStatus status,
                     std::optional<std::string> url = std::nullopt) {
  VideoJobSnapshot snapshot = VideoJobSnapshot::make(std::move(id), VideoMode::mp3);
  snapshot.status = status;
  snapshot.url = std::move(url);
  return snapshot;
}

// Every route reaches exactly the operation it names, with the id from its
// path, and answers from what the jobs return: no registry behind it.
TEST(ApiRouterTest, EachRouteReachesTheOperationItNames) {
  const VideoJobSnapshot running = job("job-a", JobStatus::downloading);
  const VideoJobSnapshot ended = job("job-b", JobStatus::completed);
  const std::string ok = R"({"ok":true})";
  struct Case {
    HTTPRequest request;
    int status;
    std::string body;
    Calls calls;
  } cases[] = {
      {pageGet("/api/video/health"), 200,
       R"({"ok":true,"version":"1.0.0","ytDlp":true,"ffmpeg":true})", {}},
      {pageGet("/api/video/jobs"), 200,
       R"({"jobs":[)" + running.toJSON() + "," + ended.toJSON() + "]}", {"list"}},
      {pageGet("/api/video/jobs/job-b"), 200, ended.toJSON(), {"snapshot job-b"}},
      {pagePost("/api/video/jobs/job-a/cancel"), 200, ok, {"cancel job-a"}},
      {pagePost("/api/video/jobs/job-b/reveal"), 200, ok, {"reveal job-b"}},
      {pagePost("/api/video/jobs/job-b/open"), 200, ok, {"open job-b"}},
      {pagePost("/api/video/jobs/unknown/open"), 409, R"({"ok":false})", {"open unknown"}},
      {pagePost("/api/video/jobs/clear"), 200, ok, {"clear"}},
      {pagePost("/api/video/jobs", R"({"url":"https://example.com/v","mode":"mp3"})"), 202,
       job("job-1", JobStatus::queued, "https://example.com/v").toJSON(),
       {"enqueue https://example.com/v mp3"}},
      // Refused before any operation.
      {pagePost("/api/video/jobs", R"({"url":"https://example.com/v"})"), 400,
       R"({"error":"请求内容无效。"})", {}},
      {pagePost("/api/video/jobs/job-a/CANCEL"), 404, R"({"error":"没有这个下载任务操作。"})", {}},
      {pageGet("/api/video/jobs/"), 404, R"({"error":"没有这个本机接口。"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path);
    FakeJobService jobs;
    jobs.setToolsReady(true);
    jobs.setActionsSucceed(true);
    jobs.add(running);
    jobs.add(ended);
    APIResponse answer = route(c.request, jobs);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(*answer.body, c.body);
    EXPECT_EQ(jobs.calls(), c.calls);
  }
}

// A submission the jobs refuse is a 400 with policy's sentence; one they
// cannot start is a 503 with theirs, or with the router's own sentence
// when what failed has none (a queue whose thread could not start, for one).
// No error escapes.
TEST(ApiRouterTest, ASubmissionThatCannotStartAnswers503) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    int status;
    std::string error;
  } cases[] = {
      {"policy", [] { throw EnginePolicyError(EnginePolicyError::queueFull); }, 400,
       std::string(EnginePolicyError::message(EnginePolicyError::queueFull))},
      {"engine", [] { throw EngineError("zarnel.jobs", 0, "任务队列已停止。"); }, 503,
       "任务队列已停止。"},
      {"thread",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       503, kCannotStart},
      {"memory", [] { throw std::bad_alloc(); }, 503, kCannotStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobService jobs;
    jobs.setAdmit([&](std::string_view, std::string_view) -> VideoJobSnapshot {
      c.fail();
      return {};
    });
    APIResponse answer = route(pagePost("/api/video/jobs", kSubmission), jobs);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(*answer.body, R"({"error":")" + c.error + R"("})");
  }

  // The gate frames that status with its reason phrase and the CORS headers.
  const std::string body = R"({"error":"本机视频引擎暂时无法开始下载，请稍后再试。"})";
  const std::string expected =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
      "Access-Control-Allow-Origin: https://zarnel.app\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: content-type, x-zarnel-request\r\n"
      "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\n\r\n" +
      body;
  auto jobs = std::make_shared<FakeJobService>();
  jobs->setAdmit([](std::string_view, std::string_view) -> VideoJobSnapshot {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_EQ(
      RequestGate(kAPIPort, 0, jobs).answer(pagePost("/api/video/jobs", kSubmission)).bytes(),
      expected);
}

}  // namespace
}  // namespace zarnel::testing
