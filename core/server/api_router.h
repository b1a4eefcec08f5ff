#ifndef ZARNEL_CORE_SERVER_API_ROUTER_H_
#define ZARNEL_CORE_SERVER_API_ROUTER_H_

#include "core/jobs/tool_keeper.h"
#include "core/jobs/video_job_manager.h"
#include "core/server/api_response.h"
#include "core/server/http_request.h"

namespace zarnel {

// Turns one request that the gate admitted into one of the five operations
// (health, submit, job status, cancel, reveal) and returns its status and
// body, for the gate to frame. Never blocks: submit only queues, cancel only
// signals, reveal starts a child without waiting.
//
// Submit answers 202 with the new job, 400 for a body or a URL that policy
// refuses, and 503 when the manager cannot start the job: with the
// description of an EngineError, else "本机视频引擎暂时无法开始下载，请稍后再试。".
// No error of submit escapes.
//
// Thread-safe; keeps no state.
//
// With a keeper, the tool routes (core/server/tools_routes.h) answer first.
APIResponse route(const HTTPRequest& request, VideoJobManager& manager,
                  ToolKeeper* tools = nullptr);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_API_ROUTER_H_
