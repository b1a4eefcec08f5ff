#ifndef ZARNEL_CORE_SERVER_API_ROUTER_H_
#define ZARNEL_CORE_SERVER_API_ROUTER_H_

#include <string>

#include "core/jobs/video_job_manager.h"
#include "core/server/http_request.h"

namespace zarnel {

// Turns one request that the gate admitted into one of the five operations
// (health, submit, job status, cancel, reveal) and returns the complete
// response, carrying the gate's CORS headers. Never blocks: submit only
// queues, cancel only signals, reveal starts a child without waiting.
// Thread-safe; keeps no state.
std::string route(const HTTPRequest& request, const HeaderList& cors, VideoJobManager& manager);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_API_ROUTER_H_
