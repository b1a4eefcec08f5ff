#ifndef ZARNEL_APP_TOOL_KEEPING_H_
#define ZARNEL_APP_TOOL_KEEPING_H_

#include <memory>

#include "app/runtime_config.h"
#include "core/tools/tool_keeper.h"

namespace zarnel {

// The engine's tool keeper over the real parts: libcurl with the system's
// certificates, through config's https proxy when there is one, else direct
// and refusing release hosts that resolve to local or private addresses;
// gpgv with yt-dlp's pinned release key, the keeper's folder, and the
// programs on the search path; the pinned Deno from config's registry
// (official: addresses judged like the release host's) where this machine
// has one. gpgv's scratch files go in temporaryDirectory. Reads the
// keeper's record; fetches nothing.
std::shared_ptr<ToolKeeper> makeToolKeeper(const RuntimeConfig& config, bool toolsBoxed,
                                           const std::string& temporaryDirectory);

}  // namespace zarnel

#endif  // ZARNEL_APP_TOOL_KEEPING_H_
