#include "core/server/tools_routes.h"

namespace zarnel {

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
  return std::nullopt;
}

}  // namespace zarnel
