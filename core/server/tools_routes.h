#ifndef ZARNEL_CORE_SERVER_TOOLS_ROUTES_H_
#define ZARNEL_CORE_SERVER_TOOLS_ROUTES_H_

#include <optional>

#include "core/server/api_response.h"
#include "core/server/http_request.h"
#include "core/tools/tools_service.h"

namespace zarnel {

// The tool keeper's routes: "GET /api/video/tools" answers 200 with the
// keeper's status; "POST /api/video/tools/update" starts a check (unless one
// runs) and answers 202 with the status at once; "POST
// /api/video/tools/remove" drops the managed copy (back to the yt-dlp beside
// the engine) and answers 200 with the status, or 409 with it while a check
// runs; "POST /api/video/tools/channel" with {"channel":"stable"} or
// {"channel":"nightly"} follows that channel and starts a check on it,
// answering 202 with the status, 409 with it while a check runs, 400 for any
// other body. Nothing for any other request, or when there is no keeper. The
// status is read after the operation, so that it shows its effect.
// Thread-safe; never blocks.
std::optional<APIResponse> routeTools(const HTTPRequest& request, ToolsService* keeper);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_TOOLS_ROUTES_H_
