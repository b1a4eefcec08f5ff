#include "core/server/request_gate.h"

#include <string_view>
#include <utility>

#include "build_config.h"
#include "core/policy/engine_policy.h"
#include "core/policy/ascii_text.h"
#include "core/server/api_response.h"
#include "core/server/api_router.h"
#include "core/server/response_writer.h"

namespace zarnel {
namespace {

constexpr std::string_view kNotPermitted = "来源未获许可。";

// The whole response; the CORS headers when origin is given, the origin
// repeated as sent.
FramedResponse frame(const APIResponse& response, const std::string* origin = nullptr) {
  std::string headers =
      "Cache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  if (origin != nullptr) {
    headers += "Access-Control-Allow-Origin: ";
    headers += *origin;
    headers += "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
               "Access-Control-Allow-Headers: content-type, x-zarnel-request\r\n"
               "Access-Control-Allow-Private-Network: true\r\n"
               "Vary: Origin\r\n";
  }
  return frameResponse(response.status, "application/json; charset=utf-8", response.body,
                       headers);
}

bool startsWithJSON(std::string_view contentType) {
  static constexpr std::string_view kJSON = "application/json";
  return equalsIgnoringASCIICase(contentType.substr(0, kJSON.size()), kJSON);
}

// The checks after Host, Origin and the preflight, then the route.
APIResponse routeAdmitted(const HTTPRequest& request, JobService& jobs, ToolsService* tools) {
  if (request.method != "GET" && request.method != "POST") {
    return {405, errorBody("不支持此请求方法。")};
  }
  if (request.method == "POST") {
    const std::string* marker = headerValue(request, "x-zarnel-request");
    if (marker == nullptr || *marker != kRequestMarker) {
      return {403, errorBody("缺少 Zarnel 请求标记。")};
    }
    const std::string* contentType = headerValue(request, "content-type");
    if (contentType == nullptr || !startsWithJSON(*contentType)) {
      return {400, errorBody("只接受 JSON 请求。")};
    }
  }
  return route(request, jobs, tools);
}

}  // namespace

RequestGate::RequestGate(uint16_t port, uint16_t pagePort, std::shared_ptr<JobService> jobs,
                         std::shared_ptr<ToolsService> tools)
    : host_(port), pagePort_(pagePort), jobs_(std::move(jobs)), tools_(std::move(tools)) {}

FramedResponse RequestGate::answer(const std::optional<HTTPRequest>& request) const {
  if (!request) return frame({400, errorBody("无效请求。")});
  if (!host_.admits(*request)) return frame({403, errorBody(kNotPermitted)});
  const std::string* origin = headerValue(*request, "origin");
  if (origin != nullptr) {
    if (!EnginePolicy::isAllowedOrigin(*origin, pagePort_)) return frame({403, errorBody(kNotPermitted)});
  } else if (request->method != "GET" || request->path != "/api/video/health") {
    return frame({403, errorBody(kNotPermitted)});
  }
  if (request->method == "OPTIONS") return frame({204, std::string()}, origin);
  return frame(routeAdmitted(*request, *jobs_, tools_.get()), origin);
}

}  // namespace zarnel
