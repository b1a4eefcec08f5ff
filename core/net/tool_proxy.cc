#include "core/net/tool_proxy.h"

#include "core/policy/address_ranges.h"

namespace zarnel {

ForwardProxy::Rules addressPolicyRules() {
  return {[](const sockaddr& address) { return EnginePolicy::isLocalOrReservedAddress(address); },
          [](std::string_view host) {
            // The policy judges names without their leading and trailing dots.
            const size_t first = host.find_first_not_of('.');
            if (first == std::string_view::npos) return true;
            return EnginePolicy::isLocalOnlyName(
                host.substr(first, host.find_last_not_of('.') - first + 1));
          }};
}

std::shared_ptr<ForwardProxy> startToolProxy(std::string_view httpProxy,
                                             std::string_view httpsProxy) {
  auto proxy = std::make_shared<ForwardProxy>(
      ForwardProxy::Options{addressPolicyRules(),
                            ForwardProxy::Route::fromSetting(httpProxy),
                            ForwardProxy::Route::fromSetting(httpsProxy),
                            {}});
  proxy->start();
  return proxy;
}

}  // namespace zarnel
