#include "core/server/api_router.h"

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/platform/error.h"
#include "core/policy/engine_policy_error.h"
#include "core/server/tools_routes.h"

namespace zarnel {
namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string healthBody(bool ready) {
  std::string flag = ready ? "true" : "false";
  return "{\"ok\":" + flag + ",\"version\":\"" + std::string(kEngineVersion) + "\",\"ytDlp\":" +
         flag + ",\"ffmpeg\":" + flag + "}";
}

std::string okBody(bool ok) { return ok ? "{\"ok\":true}" : "{\"ok\":false}"; }

APIResponse submit(const HTTPRequest& request, JobService& jobs) {
  static constexpr std::string_view kInvalidBody = "请求内容无效。";
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    return {400, errorBody(kInvalidBody)};
  }
  for (const auto& member : body.items()) {
    if (!member.value().is_string()) return {400, errorBody(kInvalidBody)};
  }
  auto url = body.find("url");
  auto mode = body.find("mode");
  if (url == body.end() || mode == body.end()) {
    return {400, errorBody(kInvalidBody)};
  }
  try {
    VideoJobSnapshot job =
        jobs.enqueue(url->get_ref<const std::string&>(), mode->get_ref<const std::string&>());
    return {202, job.toJSON()};
  } catch (const EnginePolicyError& error) {
    return {400, errorBody(error.description())};
  } catch (const EngineError& error) {
    return {503, errorBody(error.description())};
  } catch (...) {
    // A job queue whose thread could not start, for one. An exception
    // leaving the router would end the event loop's thread, and the engine.
    return {503, errorBody("本机视频引擎暂时无法开始下载，请稍后再试。")};
  }
}

}  // namespace

APIResponse route(const HTTPRequest& request, JobService& jobs, ToolsService* tools) {
  if (std::optional<APIResponse> answer = routeTools(request, tools)) return std::move(*answer);
  if (request.method == "GET" && request.path == "/api/video/health") {
    return {200, healthBody(jobs.toolsReady())};
  }
  if (request.method == "POST" && request.path == "/api/video/jobs") {
    return submit(request, jobs);
  }
  if (request.method == "GET" && request.path == "/api/video/jobs") {
    // Shared with every reader of the same list, never copied for one.
    return {200, jobs.listJSON()};
  }
  std::vector<std::string_view> parts = segments(request.path);
  if (parts.size() < 4 || parts[0] != "api" || parts[1] != "video" || parts[2] != "jobs") {
    return {404, errorBody("没有这个本机接口。")};
  }
  std::string_view id = parts[3];
  if (request.method == "GET" && parts.size() == 4) {
    std::optional<VideoJobSnapshot> job = jobs.snapshot(id);
    if (!job) return {404, errorBody("下载任务不存在。")};
    return {200, job->toJSON()};
  }
  if (request.method == "POST" && parts.size() == 4 && id == "clear") {
    jobs.clearFinished();
    return {200, okBody(true)};
  }
  if (request.method == "POST" && parts.size() == 5) {
    std::optional<bool> ok;
    if (parts[4] == "cancel") {
      ok = jobs.cancel(id);
    } else if (parts[4] == "reveal") {
      ok = jobs.reveal(id);
    } else if (parts[4] == "open") {
      ok = jobs.open(id);
    }
    if (ok) return {*ok ? 200 : 409, okBody(*ok)};
  }
  return {404, errorBody("没有这个下载任务操作。")};
}

}  // namespace zarnel
