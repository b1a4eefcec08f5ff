#include "core/server/loopback_host.h"

namespace zarnel {

LoopbackHost::LoopbackHost(uint16_t port)
    : byAddress_("127.0.0.1:" + std::to_string(port)),
      byName_("localhost:" + std::to_string(port)) {}

bool LoopbackHost::admits(const HTTPRequest& request) const {
  const std::string* host = headerValue(request, "host");
  return host != nullptr && (*host == byAddress_ || *host == byName_);
}

}  // namespace zarnel
