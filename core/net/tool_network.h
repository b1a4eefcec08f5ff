#ifndef ZARNEL_CORE_NET_TOOL_NETWORK_H_
#define ZARNEL_CORE_NET_TOOL_NETWORK_H_

#include <string>
#include <string_view>

#include "core/platform/unique_fd.h"

namespace zarnel {

// The engine's tools' way to the network as a job sees it: a proxy address
// that names the job, and what the proxy refused for it. A job is named by
// letters, digits and "-".
//
// Thread-safety: every member may be called from any thread.
class ToolNetwork {
 public:
  virtual ~ToolNetwork() = default;

  // The address with job's credentials, for the downloader's --proxy.
  virtual std::string proxyURL(std::string_view job) const = 0;

  // True when a destination was refused for job since job was last
  // released (or ever). Reading forgets nothing.
  virtual bool refusedFor(std::string_view job) const = 0;

  // Forgets what was recorded for job; called once job's tools are done.
  virtual void release(std::string_view job) = 0;

  // The box's end of a new way in for a boxed tool (see tool_box.h): each
  // connection passed through it is taken as one made to proxyURL's address.
  // Throws EngineError when no door can be made.
  virtual UniqueFD openDoor() = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_TOOL_NETWORK_H_
