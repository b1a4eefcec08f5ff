#include "core/server/request_gate.h"

#include <string_view>
#include <utility>

#include "build_config.h"
#include "core/policy/engine_policy.h"
#include "core/policy/unicode_text.h"
#include "core/server/api_response.h"
#include "core/server/api_router.h"

namespace zarnel {
namespace {

constexpr std::string_view kNotPermitted = "来源未获许可。";

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    default: return "Error";
  }
}

// The whole response; the CORS headers when origin is given, the origin
// repeated as sent.
std::string frame(const APIResponse& response, const std::string* origin = nullptr) {
  std::string out;
  out.reserve(384 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reasonPhrase(response.status);
  out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(response.body.size());
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  if (origin != nullptr) {
    out += "Access-Control-Allow-Origin: ";
    out += *origin;
    out += "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
           "Access-Control-Allow-Headers: content-type, x-zarnel-request\r\n"
           "Access-Control-Allow-Private-Network: true\r\n"
           "Vary: Origin\r\n";
  }
  out += "\r\n";
  out += response.body;
  return out;
}

const std::string* header(const HTTPRequest& request, std::string_view name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? nullptr : &it->second;
}

bool startsWithJSON(std::string_view contentType) {
  static constexpr std::string_view kJSON = "application/json";
  return asciiLowercase(contentType.substr(0, kJSON.size())) == kJSON;
}

// The checks after Host, Origin and the preflight, then the route.
APIResponse routeAdmitted(const HTTPRequest& request, VideoJobManager& manager,
                          ToolKeeper* tools) {
  if (request.method != "GET" && request.method != "POST") {
    return {405, errorBody("不支持此请求方法。")};
  }
  if (request.method == "POST") {
    const std::string* marker = header(request, "x-zarnel-request");
    if (marker == nullptr || *marker != kRequestMarker) {
      return {403, errorBody("缺少 Zarnel 请求标记。")};
    }
    const std::string* contentType = header(request, "content-type");
    if (contentType == nullptr || !startsWithJSON(*contentType)) {
      return {400, errorBody("只接受 JSON 请求。")};
    }
  }
  return route(request, manager, tools);
}

}  // namespace

RequestGate::RequestGate(uint16_t port, std::shared_ptr<VideoJobManager> manager,
                         std::shared_ptr<ToolKeeper> tools)
    : hostByAddress_("127.0.0.1:" + std::to_string(port)),
      hostByName_("localhost:" + std::to_string(port)),
      manager_(std::move(manager)),
      tools_(std::move(tools)) {}

std::string RequestGate::answer(const std::optional<HTTPRequest>& request) const {
  if (!request) return frame({400, errorBody("无效请求。")});
  const std::string* host = header(*request, "host");
  if (host == nullptr || (*host != hostByAddress_ && *host != hostByName_)) {
    return frame({403, errorBody(kNotPermitted)});
  }
  const std::string* origin = header(*request, "origin");
  if (origin != nullptr) {
    if (!EnginePolicy::isAllowedOrigin(*origin)) return frame({403, errorBody(kNotPermitted)});
  } else if (request->method != "GET" || request->path != "/api/video/health") {
    return frame({403, errorBody(kNotPermitted)});
  }
  if (request->method == "OPTIONS") return frame({204, {}}, origin);
  return frame(routeAdmitted(*request, *manager_, tools_.get()), origin);
}

}  // namespace zarnel
