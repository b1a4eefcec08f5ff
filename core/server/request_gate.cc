#include "core/server/request_gate.h"

#include <utility>

#include "build_config.h"
#include "core/policy/engine_policy.h"
#include "core/policy/unicode_text.h"
#include "core/server/api_router.h"
#include "core/server/response_writer.h"

namespace zarnel {
namespace {

constexpr std::string_view kNotPermitted = "来源未获许可。";

const std::string* header(const HTTPRequest& request, std::string_view name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? nullptr : &it->second;
}

bool startsWithJSON(std::string_view contentType) {
  static constexpr std::string_view kJSON = "application/json";
  return asciiLowercase(contentType.substr(0, kJSON.size())) == kJSON;
}

}  // namespace

RequestGate::RequestGate(uint16_t port, std::shared_ptr<VideoJobManager> manager)
    : hostByAddress_("127.0.0.1:" + std::to_string(port)),
      hostByName_("localhost:" + std::to_string(port)),
      manager_(std::move(manager)) {}

HeaderList RequestGate::corsHeaders(std::string_view origin) {
  return {
      {"Access-Control-Allow-Origin", std::string(origin)},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "content-type, x-zarnel-request"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Vary", "Origin"},
  };
}

std::string RequestGate::answer(const std::optional<HTTPRequest>& request) const {
  if (!request) return responseBytes(400, errorBody("无效请求。"), {});
  const std::string* host = header(*request, "host");
  if (host == nullptr || (*host != hostByAddress_ && *host != hostByName_)) {
    return responseBytes(403, errorBody(kNotPermitted), {});
  }
  const std::string* origin = header(*request, "origin");
  if (origin != nullptr) {
    if (!EnginePolicy::isAllowedOrigin(*origin)) {
      return responseBytes(403, errorBody(kNotPermitted), {});
    }
  } else if (request->method != "GET" || request->path != "/api/video/health") {
    return responseBytes(403, errorBody(kNotPermitted), {});
  }
  if (request->method == "OPTIONS") return responseBytes(204, {}, corsHeaders(*origin));

  HeaderList cors = origin != nullptr ? corsHeaders(*origin) : HeaderList{};
  if (request->method != "GET" && request->method != "POST") {
    return responseBytes(405, errorBody("不支持此请求方法。"), cors);
  }
  if (request->method == "POST") {
    const std::string* marker = header(*request, "x-zarnel-request");
    if (marker == nullptr || *marker != kRequestMarker) {
      return responseBytes(403, errorBody("缺少 Zarnel 请求标记。"), cors);
    }
    const std::string* contentType = header(*request, "content-type");
    if (contentType == nullptr || !startsWithJSON(*contentType)) {
      return responseBytes(400, errorBody("只接受 JSON 请求。"), cors);
    }
  }
  return route(*request, cors, *manager_);
}

}  // namespace zarnel
