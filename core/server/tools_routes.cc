#include "core/server/tools_routes.h"

#include <nlohmann/json.hpp>

namespace zarnel {
namespace {

// {"channel":"stable"|"nightly"} and nothing else.
std::optional<ReleaseChannel> requestedChannel(const std::string& body) {
  nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object() || document.size() != 1) {
    return std::nullopt;
  }
  auto channel = document.find("channel");
  if (channel == document.end() || !channel->is_string()) return std::nullopt;
  return parseReleaseChannel(channel->get_ref<const std::string&>());
}

}  // namespace

std::optional<APIResponse> routeTools(const HTTPRequest& request, ToolsService* keeper) {
  if (keeper == nullptr) return std::nullopt;
  if (request.method == "GET" && request.path == "/api/video/tools") {
    return APIResponse{200, keeper->status().toJSON()};
  }
  if (request.method == "POST" && request.path == "/api/video/tools/update") {
    keeper->requestCheck();
    return APIResponse{202, keeper->status().toJSON()};
  }
  if (request.method == "POST" && request.path == "/api/video/tools/remove") {
    bool removed = keeper->removeManagedCopy();
    return APIResponse{removed ? 200 : 409, keeper->status().toJSON()};
  }
  if (request.method == "POST" && request.path == "/api/video/tools/channel") {
    std::optional<ReleaseChannel> channel = requestedChannel(request.body);
    if (!channel) return APIResponse{400, errorBody("请求内容无效。")};
    bool switched = keeper->setChannel(*channel);
    return APIResponse{switched ? 202 : 409, keeper->status().toJSON()};
  }
  return std::nullopt;
}

}  // namespace zarnel
