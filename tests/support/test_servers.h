#ifndef ZARNEL_TESTS_SUPPORT_TEST_SERVERS_H_
#define ZARNEL_TESTS_SUPPORT_TEST_SERVERS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/jobs/job_service.h"
#include "core/jobs/video_job_manager.h"
#include "core/server/local_http_server.h"
#include "core/tools/tools_service.h"
#include "tests/support/http_client.h"
#include "tests/support/tool_fixture.h"

namespace zarnel::testing {

// The API's handler as the engine makes it: the gate and the routes over
// jobs and, when given, the keeper.
LocalHTTPServer::APIHandlerMaker gateOver(std::shared_ptr<JobService> jobs,
                                          std::shared_ptr<ToolsService> tools = nullptr);

// The API served in this process on an ephemeral port, over the jobs (by
// default a FakeJobService: no registry, no job ever runs).
class TestServer {
 public:
  explicit TestServer(ServerLimits limits = {}, std::shared_ptr<JobService> jobs = nullptr,
                      std::shared_ptr<ToolsService> tools = nullptr);
  uint16_t port() const { return server_->port(); }

  std::optional<HTTPResponse> get(std::string_view target, bool withOrigin = true);
  std::optional<HTTPResponse> post(std::string_view target, std::string_view body = "{}");

 private:
  std::unique_ptr<LocalHTTPServer> server_;
};

// The engine's one path end to end: the API on an ephemeral port over the
// real job registry (tool paths of the test's choosing, a download folder of
// its own, whose name is not ASCII), and the keeper when given.
class TestEngine {
 public:
  explicit TestEngine(std::string ytDlp = "/nonexistent/yt-dlp",
                      std::string ffmpeg = "/nonexistent/ffmpeg",
                      VideoJobManager::Options options = {},
                      std::shared_ptr<ToolsService> tools = nullptr);
  uint16_t port() const { return server_.port(); }
  VideoJobManager& manager() { return *manager_; }

  std::optional<HTTPResponse> get(std::string_view target, bool withOrigin = true) {
    return server_.get(target, withOrigin);
  }
  std::optional<HTTPResponse> post(std::string_view target, std::string_view body = "{}") {
    return server_.post(target, body);
  }

 private:
  TemporaryFolder folder_;
  std::shared_ptr<VideoJobManager> manager_;
  TestServer server_;
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_TEST_SERVERS_H_
