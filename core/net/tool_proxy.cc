#include "core/net/tool_proxy.h"

#include "core/net/address_rules.h"

namespace zarnel {

std::shared_ptr<ForwardProxy> startToolProxy(std::string_view httpProxy,
                                             std::string_view httpsProxy,
                                             ForwardProxy::Entry entry) {
  auto proxy = std::make_shared<ForwardProxy>(
      ForwardProxy::Options{addressPolicyRules(),
                            ForwardProxy::Route::fromSetting(httpProxy),
                            ForwardProxy::Route::fromSetting(httpsProxy),
                            {}});
  proxy->start(entry);
  return proxy;
}

}  // namespace zarnel
