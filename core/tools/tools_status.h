#ifndef ZARNEL_CORE_TOOLS_TOOLS_STATUS_H_
#define ZARNEL_CORE_TOOLS_TOOLS_STATUS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarnel {

// What the tool keeper is doing: "idle", "checking", "updating", "failed".
enum class KeeperState { idle, checking, updating, failed };

// Where a tool in use comes from: "managed" (the keeper's copy; for the
// JavaScript runtime, the Deno the engine provides), "bundled"
// (beside the engine), "environment" (ZARNEL_VIDEO_YTDLP), "system" (found
// on the search path); none when there is no such tool.
enum class ToolSource { managed, bundled, environment, system, none };

std::string_view keeperStateText(KeeperState state);
std::string_view toolSourceText(ToolSource source);

struct ToolInfo {
  std::optional<std::string> name;
  std::optional<std::string> version;  // of the copy in use, when known
  ToolSource source = ToolSource::none;
  std::optional<std::string> latestVersion;  // the newest release seen
  std::optional<std::chrono::system_clock::time_point> checkedAt;  // when it was seen
  // Chinese: why the engine could not provide the tool (the runtime only).
  std::optional<std::string> message;
};

// The keeper's public state, a copy taken at one moment.
struct ToolsStatus {
  KeeperState state = KeeperState::idle;
  std::optional<std::string> message;  // Chinese; set when "failed"
  std::optional<int> progress;         // 0-100 while "updating" a download
  bool automaticChecks = true;
  // Whether the jobs' tools run in boxes (tool_box.h) or, where the system
  // allows none, unboxed behind the tools' proxy.
  bool boxed = false;
  ToolInfo ytDlp;
  ToolInfo runtime;

  // {"state","message","progress","automaticChecks","boxed","ytDlp":{…},"runtime":{…}}
  // where each tool is {"name","version","source","latestVersion","checkedAt"}
  // and the runtime also has "message";
  // absent values are null, times are UTC in ISO 8601 ("2026-01-02T03:04:05Z").
  std::string toJSON() const;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_TOOLS_STATUS_H_
