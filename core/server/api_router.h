#ifndef ZARNEL_CORE_SERVER_API_ROUTER_H_
#define ZARNEL_CORE_SERVER_API_ROUTER_H_

#include "core/jobs/job_service.h"
#include "core/server/api_response.h"
#include "core/server/http_request.h"
#include "core/tools/tools_service.h"

namespace zarnel {

// Turns one request that the gate admitted into one of its operations and
// returns its status and body, for the gate to frame:
//   GET  /api/video/health             200 {"ok","version","ytDlp","ffmpeg"}
//   POST /api/video/jobs               submit: 202 the job
//   GET  /api/video/jobs               200 {"jobs":[...]} in listing order
//   GET  /api/video/jobs/{id}          200 the job; 404
//   POST /api/video/jobs/{id}/cancel   200 {"ok":true}; 409 {"ok":false}
//   POST /api/video/jobs/{id}/reveal   the same
//   POST /api/video/jobs/{id}/open     the same
//   POST /api/video/jobs/clear         200 {"ok":true}: the endings forgotten
// The two paths without an id match exactly; the others are cut into
// segments at "/", empty ones dropped. Never blocks: submit only queues,
// cancel only signals, reveal and open start a child without waiting, and
// the history is written on a thread of its own.
//
// Submit answers 202 with the new job, 400 for a body or a URL that policy
// refuses, and 503 when the jobs cannot start it: with the
// description of an EngineError, else "本机视频引擎暂时无法开始下载，请稍后再试。".
// No error of submit escapes.
//
// Thread-safe; keeps no state.
//
// With a keeper, the tool routes (core/server/tools_routes.h) answer first.
APIResponse route(const HTTPRequest& request, JobService& jobs, ToolsService* tools = nullptr);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_API_ROUTER_H_
