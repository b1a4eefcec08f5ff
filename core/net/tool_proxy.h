#ifndef ZARNEL_CORE_NET_TOOL_PROXY_H_
#define ZARNEL_CORE_NET_TOOL_PROXY_H_

#include <memory>
#include <string_view>

#include "core/net/forward_proxy.h"

namespace zarnel {

// Starts the one forward proxy of an engine's tools, with the address
// policy's rules (addressPolicyRules). httpProxy and httpsProxy are the person's own proxy
// settings for those schemes as the downloader reads them (empty: none);
// see ForwardProxy::Route::fromSetting. entry: a loopback port for tools
// that run unboxed, doors only when every tool runs in a box. Throws
// EngineError when it cannot start.
std::shared_ptr<ForwardProxy> startToolProxy(std::string_view httpProxy,
                                             std::string_view httpsProxy,
                                             ForwardProxy::Entry entry);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_TOOL_PROXY_H_
