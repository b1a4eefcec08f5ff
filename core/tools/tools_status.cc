/*
 * Turns a ToolsStatus snapshot into the JSON text of its public form. toJSON writes the keeper's
 * own fields, then calls toolJSON once for yt-dlp and once for the runtime; both use orNull, so an
 * absent value keeps its key and reads null. Nothing here holds state.
 */
#include "core/tools/tools_status.h"

#include <nlohmann/json.hpp>

#include "core/platform/utc_time.h"

namespace zarnel {
namespace {

nlohmann::ordered_json orNull(const std::optional<std::string>& value) {
  // Both branches are spelled as JSON values because a string and nullptr share no type.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json toolJSON(const ToolInfo& tool, bool withMessage) {
  nlohmann::ordered_json out;
  out["name"] = orNull(tool.name);
  out["version"] = orNull(tool.version);
  // A source of none is written as null, so the text "none" stays out of the JSON.
  out["source"] = tool.source == ToolSource::none
                      ? nlohmann::ordered_json(nullptr)
                      : nlohmann::ordered_json(toolSourceText(tool.source));
  out["latestVersion"] = orNull(tool.latestVersion);
  out["checkedAt"] = tool.checkedAt ? nlohmann::ordered_json(formatRFC3339Seconds(*tool.checkedAt))
                                    : nlohmann::ordered_json(nullptr);
  // Without withMessage the key is left out altogether, not null.
  if (withMessage) out["message"] = orNull(tool.message);
  return out;
}

}  // namespace

std::string_view keeperStateText(KeeperState state) {
  switch (state) {
    case KeeperState::idle: return "idle";
    case KeeperState::checking: return "checking";
    case KeeperState::updating: return "updating";
    case KeeperState::failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "idle";
}

std::string_view toolSourceText(ToolSource source) {
  switch (source) {
    case ToolSource::managed: return "managed";
    case ToolSource::bundled: return "bundled";
    case ToolSource::environment: return "environment";
    case ToolSource::system: return "system";
    case ToolSource::none: return "none";
  }
  return "none";
}

std::string ToolsStatus::toJSON() const {
  // ordered_json keeps the members in the order written here.
  nlohmann::ordered_json out;
  out["state"] = keeperStateText(state);
  out["message"] = orNull(message);
  // Tests the optional, not the number, so a progress of 0 is written as 0.
  out["progress"] = progress ? nlohmann::ordered_json(*progress) : nlohmann::ordered_json(nullptr);
  out["automaticChecks"] = automaticChecks;
  out["boxed"] = boxed;
  out["ytDlp"] = toolJSON(ytDlp, false);
  out["runtime"] = toolJSON(runtime, true);
  // One line, with Chinese kept as UTF-8; invalid bytes become U+FFFD, where the default handler
  // would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarnel
