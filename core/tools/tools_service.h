#ifndef ZARNEL_CORE_TOOLS_TOOLS_SERVICE_H_
#define ZARNEL_CORE_TOOLS_TOOLS_SERVICE_H_

#include "core/tools/tools_status.h"

namespace zarnel {

// What the API asks of the keeper of the engine's yt-dlp: its status, a
// check for a newer release, the managed copy dropped, and the release
// channel to follow. The engine's one
// implementation is ToolKeeper; tests answer from memory.
//
// Thread-safety: implementations accept every operation from any thread at
// once. None may wait for the network or a running program: a check runs
// elsewhere.
class ToolsService {
 public:
  virtual ~ToolsService() = default;

  // The state at one moment.
  virtual ToolsStatus status() const = 0;

  // Starts a check and returns at once; false (and nothing started) when a
  // check is already running.
  virtual bool requestCheck() = 0;

  // Forgets the managed copies, so that jobs started afterwards run the
  // yt-dlp beside the engine (or the environment's); false (and nothing
  // done) while a check runs.
  virtual bool removeManagedCopy() = 0;

  // Follows channel from now on (remembered across restarts) and starts a
  // check on it; false (and nothing changed) while a check runs.
  virtual bool setChannel(ReleaseChannel channel) = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_TOOLS_SERVICE_H_
