#include "core/server/http_request.h"

namespace zarnel {

const std::string* headerValue(const HTTPRequest& request, std::string_view name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? nullptr : &it->second;
}

}  // namespace zarnel
