// The router on its own: what a submission answers when the manager cannot
// start the job. The routes' usual answers are tested over sockets in
// api_test.cc.
#include "core/server/api_router.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/jobs/video_job_manager.h"
#include "core/server/request_gate.h"

namespace zarnel {
namespace {

constexpr uid_t kNobody = 65534;

// Keeps this process from starting threads or processes: RLIMIT_NPROC binds
// only a user without CAP_SYS_RESOURCE and CAP_SYS_ADMIN, so root first
// becomes nobody. Irreversible: only for a child process.
bool refuseNewThreads() {
  if (::getuid() == 0 && (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                          ::setresuid(kNobody, kNobody, kNobody) != 0)) {
    return false;
  }
  struct rlimit none = {0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

// Tried in a forked child that starts no thread (ThreadSanitizer refuses one
// after a fork): with the limit in force, a fork fails as well.
bool canRefuseNewThreads() {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!refuseNewThreads()) ::_exit(1);
    pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(0);
    if (grandchild > 0) ::waitpid(grandchild, nullptr, 0);
    ::_exit(grandchild < 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

HTTPRequest submitRequest() {
  return {"POST",
          "/api/video/jobs",
          {{"host", "127.0.0.1:8767"},
           {"origin", "https://zarnel.app"},
           {"x-zarnel-request", "1"},
           {"content-type", "application/json"}},
          R"({"url":"https://example.com/watch?v=1","mode":"mp4"})"};
}

std::shared_ptr<VideoJobManager> freshManager() {
  return std::make_shared<VideoJobManager>("/nonexistent/yt-dlp", "/nonexistent/ffmpeg",
                                           "/nonexistent/downloads");
}

// Runs in a child of its own. A manager that cannot start its queue's thread
// fails the submission; the router answers 503, and the gate frames that
// status with its reason phrase and the CORS headers. Each check gets
// a fresh manager, whose first submission is the one that starts the thread.
// Exits 0 when both answers are right.
[[noreturn]] void submitWithoutThreads() {
  if (!refuseNewThreads()) ::_exit(2);
  const std::string body = R"({"error":"本机视频引擎暂时无法开始下载，请稍后再试。"})";
  int failures = 0;

  APIResponse routed = route(submitRequest(), *freshManager());
  if (routed.status != 503 || routed.body != body) {
    std::fprintf(stderr, "route: %d %s\n", routed.status, routed.body.c_str());
    ++failures;
  }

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
  std::string answered = RequestGate(8767, freshManager()).answer(submitRequest());
  if (answered != expected) {
    std::fprintf(stderr, "gate: %s\n", answered.c_str());
    ++failures;
  }
  // _exit: a leak check at exit would need a thread of its own.
  ::_exit(failures == 0 ? 0 : 1);
}

TEST(ApiRouterTest, ASubmissionThatCannotStartAnswers503) {
  if (!canRefuseNewThreads()) {
    GTEST_SKIP() << "this process cannot be kept from starting threads (RLIMIT_NPROC)";
  }
  // A freshly started child: ThreadSanitizer refuses a thread started after
  // a fork of a process that has threads, before the limit could.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(submitWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarnel
