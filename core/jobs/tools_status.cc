#include "core/jobs/tools_status.h"

#include <time.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace zarnel {
namespace {

nlohmann::ordered_json orNull(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json toolJSON(const ToolInfo& tool) {
  nlohmann::ordered_json out;
  out["name"] = orNull(tool.name);
  out["version"] = orNull(tool.version);
  out["source"] = tool.source == ToolSource::none
                      ? nlohmann::ordered_json(nullptr)
                      : nlohmann::ordered_json(toolSourceText(tool.source));
  out["latestVersion"] = orNull(tool.latestVersion);
  out["checkedAt"] = tool.checkedAt ? nlohmann::ordered_json(utcText(*tool.checkedAt))
                                    : nlohmann::ordered_json(nullptr);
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
  out["progress"] = progress ? nlohmann::ordered_json(*progress) : nlohmann::ordered_json(nullptr);
  out["automaticChecks"] = automaticChecks;
  out["ytDlp"] = toolJSON(ytDlp);
  out["runtime"] = toolJSON(runtime);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utcText(std::chrono::system_clock::time_point time) {
  time_t seconds = std::chrono::system_clock::to_time_t(time);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<std::chrono::system_clock::time_point> parseUTCText(std::string_view text) {
  struct tm parts = {};
  char tail = 0;
  std::string copy(text);
  if (copy.size() != 20 ||
      std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &tail) != 7 ||
      tail != 'Z') {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  time_t seconds = timegm(&parts);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  auto time = std::chrono::system_clock::from_time_t(seconds);
  if (utcText(time) != text) return std::nullopt;
  return time;
}

}  // namespace zarnel
