/*
 * Puts the HTTP server, the request gate and a job service together inside the test process.
 * gateOver returns a maker because the gate needs ports that are known only later; TestServer
 * starts a server with it and sends requests to that server's own port, and TestEngine sets the
 * real job manager beneath a TestServer.
 */
#include "tests/support/test_servers.h"

#include <utility>

#include "core/server/request_gate.h"
#include "tests/support/fake_job_service.h"

namespace zarnel::testing {

LocalHTTPServer::APIHandlerMaker gateOver(std::shared_ptr<JobService> jobs,
                                          std::shared_ptr<ToolsService> tools) {
  // The lambda holds its own shared pointers and passes them on without moving them out, so it can
  // make more than one gate.
  return [jobs = std::move(jobs), tools = std::move(tools)](uint16_t port, uint16_t pagePort) {
    return std::make_unique<RequestGate>(port, pagePort, jobs, tools);
  };
}

TestServer::TestServer(ServerLimits limits, std::shared_ptr<JobService> jobs,
                       std::shared_ptr<ToolsService> tools)
    : server_(std::make_unique<LocalHTTPServer>(
          0, gateOver(jobs ? std::move(jobs) : std::make_shared<FakeJobService>(), std::move(tools)),
          limits)) {
  server_->start();
}

std::optional<HTTPResponse> TestServer::get(std::string_view target, bool withOrigin) {
  if (withOrigin) return exchange(port(), makeRequest("GET", target, port(), {kPageOrigin}));
  return exchange(port(), makeRequest("GET", target, port()));
}

std::optional<HTTPResponse> TestServer::post(std::string_view target, std::string_view body) {
  return exchange(port(),
                  makeRequest("POST", target, port(), {kPageOrigin, kMarker, kJSONType}, body));
}

// Members are initialised in the order the class declares them: folder_ gives manager_ its path,
// and manager_ goes into server_. Destruction runs backwards, so the server goes before the folder
// is removed.
TestEngine::TestEngine(std::string ytDlp, std::string ffmpeg, VideoJobManager::Options options,
                       std::shared_ptr<ToolsService> tools)
    : manager_(std::make_shared<VideoJobManager>(std::move(ytDlp), std::move(ffmpeg),
                                                 folder_.path() + "/Zarnel 视频",
                                                 std::move(options))),
      server_({}, manager_, std::move(tools)) {}

}  // namespace zarnel::testing
