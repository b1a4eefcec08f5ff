#ifndef ZARNEL_CORE_SERVER_REQUEST_GATE_H_
#define ZARNEL_CORE_SERVER_REQUEST_GATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/jobs/job_service.h"
#include "core/server/http_request.h"
#include "core/server/loopback_host.h"
#include "core/server/request_handler.h"
#include "core/tools/tools_service.h"

namespace zarnel {

// Checks every request before a route sees it, in this order: readable
// (else 400), Host names this service by name and port (403), Origin allowed
// or, without Origin, only GET of the health path (403), OPTIONS preflight
// answered 204 with the CORS headers, method GET or POST (405), and for POST
// the marker header (403) and a JSON content type (400). Then the route
// answers (core/server/api_router.h).
//
// The gate is the one place that frames a response: the status line with its
// reason phrase ("Error" for a status without one of its own), Content-Type
// (JSON, UTF-8), Content-Length, Cache-Control, Connection and
// X-Content-Type-Options in that order; after them, for a request with an
// allowed Origin, the five CORS headers; then the blank line and the body.
//
// Thread-safe: constant after construction; the jobs and the keeper
// synchronise themselves.
class RequestGate final : public RequestHandler {
 public:
  // port is the bound port that the Host header must name; pagePort the
  // port this engine serves its page on (0: none), whose two origins are
  // allowed besides the fixed ones (EnginePolicy::isAllowedOrigin).
  // tools, when given, answers the tool routes.
  RequestGate(uint16_t port, uint16_t pagePort, std::shared_ptr<JobService> jobs,
              std::shared_ptr<ToolsService> tools = nullptr);

  FramedResponse answer(const std::optional<HTTPRequest>& request) const override;

 private:
  // Constant after construction.
  const LoopbackHost host_;
  const uint16_t pagePort_;
  const std::shared_ptr<JobService> jobs_;
  const std::shared_ptr<ToolsService> tools_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_REQUEST_GATE_H_
