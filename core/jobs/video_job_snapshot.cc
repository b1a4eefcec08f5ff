#include "core/jobs/video_job_snapshot.h"

#include <cmath>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarnel {

namespace {

constexpr std::string_view kStatusWords[] = {"queued",    "analyzing", "downloading",
                                             "completed", "failed",    "cancelled"};

}  // namespace

std::string_view statusText(JobStatus status) {
  return kStatusWords[static_cast<int>(status)];
}

std::optional<JobStatus> jobStatusFromText(std::string_view text) {
  for (int i = 0; i < static_cast<int>(std::size(kStatusWords)); ++i) {
    if (kStatusWords[i] == text) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

bool isActive(JobStatus status) {
  return status == JobStatus::queued || status == JobStatus::analyzing ||
         status == JobStatus::downloading;
}

VideoJobSnapshot VideoJobSnapshot::make(std::string id, VideoMode mode) {
  VideoJobSnapshot s;
  s.id = std::move(id);
  s.status = JobStatus::queued;
  s.progress = 0;
  s.title = std::string(kPlaceholderTitle);
  s.mode = mode;
  s.requestedMode = mode;
  return s;
}

std::string VideoJobSnapshot::toJSON() const {
  // ordered_json keeps the members in the order the page's developers read
  // them in; the order carries no meaning for parsers.
  nlohmann::ordered_json j;
  j["id"] = id;
  j["status"] = statusText(status);
  // The writer turns NaN and infinities into null, which no job answer may
  // hold; progress is always finite, so this only guards a caller's bug.
  j["progress"] = std::isfinite(progress) ? progress : 0.0;
  j["title"] = title;
  j["mode"] = rawValue(mode);
  j["requestedMode"] = rawValue(requestedMode);
  if (filename) j["filename"] = *filename;
  if (message) j["message"] = *message;
  if (error) j["error"] = *error;
  // Titles come from web pages and may hold broken UTF-8: replace, never
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

bool readMode(const nlohmann::json& j, const char* name, VideoMode* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  std::optional<VideoMode> mode = videoModeFromRaw(it->get_ref<const std::string&>());
  if (!mode) return false;
  *out = *mode;
  return true;
}

bool readString(const nlohmann::json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool readOptional(const nlohmann::json& j, const char* name, std::optional<std::string>* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) {
    out->reset();
    return true;
  }
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<VideoJobSnapshot> VideoJobSnapshot::fromJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  VideoJobSnapshot s;
  auto progress = j.find("progress");
  if (progress == j.end() || !progress->is_number()) return std::nullopt;
  s.progress = progress->get<double>();
  std::string status;
  if (!readString(j, "id", &s.id) || !readString(j, "status", &status) ||
      !readString(j, "title", &s.title) || !readMode(j, "mode", &s.mode) ||
      !readMode(j, "requestedMode", &s.requestedMode) ||
      !readOptional(j, "filename", &s.filename) || !readOptional(j, "message", &s.message) ||
      !readOptional(j, "error", &s.error)) {
    return std::nullopt;
  }
  std::optional<JobStatus> parsed = jobStatusFromText(status);
  if (!parsed) return std::nullopt;
  s.status = *parsed;
  return s;
}

}  // namespace zarnel
