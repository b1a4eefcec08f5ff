#ifndef ZARNEL_CORE_SERVER_LOOPBACK_HOST_H_
#define ZARNEL_CORE_SERVER_LOOPBACK_HOST_H_

#include <cstdint>
#include <string>

#include "core/server/http_request.h"

namespace zarnel {

// The Host check of a loopback service: the request must name it exactly as
// "127.0.0.1:<port>" or "localhost:<port>" (letter case counts). Any other
// name, even one that resolves to 127.0.0.1, is a page on another site
// reaching the service by DNS rebinding.
//
// Thread-safe: constant after construction.
class LoopbackHost {
 public:
  explicit LoopbackHost(uint16_t port);

  bool admits(const HTTPRequest& request) const;

 private:
  // Constant after construction.
  const std::string byAddress_;
  const std::string byName_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_LOOPBACK_HOST_H_
