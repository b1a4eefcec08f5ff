/*
 * Turns job snapshots into JSON text and back, for the job list and for the history that outlives
 * a run. Writing goes through toJSON, which toJSONArray and toJSONList wrap for many jobs. Reading
 * goes from fromJSON to fromParsedJSON, where small typed readers each check one member and a
 * single failure refuses the whole job. Both directions share the two word tables, so a word
 * written for a status or stage reads back as the same value. Nothing here locks or keeps state
 * between calls; the functions work on the snapshot they are given.
 */
#include "core/jobs/video_job_snapshot.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarnel {

namespace {

// A word's position is the numeric value of its JobStatus, because statusText indexes with the
// enum and jobStatusFromText casts the index back. Reordering either side alone would change the
// meaning of jobs already kept.
constexpr std::string_view kStatusWords[] = {"queued",    "analyzing", "downloading",
                                             "completed", "failed",    "cancelled"};
// Tied to JobStage by position in the same way.
constexpr std::string_view kStageWords[] = {"download", "merge", "convert", "extract-audio",
                                            "verify"};

}  // namespace

std::string_view statusText(JobStatus status) {
  return kStatusWords[static_cast<int>(status)];
}

// Compares whole words exactly, case included: "analyzing" matches at index 1 and becomes the
// status with value 1, while "Analyzing" gives nullopt.
std::optional<JobStatus> jobStatusFromText(std::string_view text) {
  for (int i = 0; i < static_cast<int>(std::size(kStatusWords)); ++i) {
    if (kStatusWords[i] == text) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

std::string_view stageText(JobStage stage) { return kStageWords[static_cast<int>(stage)]; }

std::optional<JobStage> jobStageFromText(std::string_view text) {
  for (int i = 0; i < static_cast<int>(std::size(kStageWords)); ++i) {
    if (kStageWords[i] == text) return static_cast<JobStage>(i);
  }
  return std::nullopt;
}

bool isActive(JobStatus status) {
  return status == JobStatus::queued || status == JobStatus::analyzing ||
         status == JobStatus::downloading;
}

// Both modes start equal; a later fallback can change mode while requestedMode still tells what
// was asked for.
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

std::string VideoJobSnapshot::toJSON(Form form) const {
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
  // An absent member is left out rather than written as null; the readers below take both as
  // absent.
  if (filename) j["filename"] = *filename;
  if (message) j["message"] = *message;
  if (error) j["error"] = *error;
  if (detail) j["detail"] = *detail;
  if (updateMayHelp) j["updateMayHelp"] = *updateMayHelp;
  if (url) j["url"] = *url;
  if (createdAt) j["createdAt"] = formatRFC3339(*createdAt);
  if (finishedAt) j["finishedAt"] = formatRFC3339(*finishedAt);
  if (downloadedBytes) j["downloadedBytes"] = *downloadedBytes;
  if (totalBytes) j["totalBytes"] = *totalBytes;
  if (speed) j["speed"] = *speed;
  if (eta) j["eta"] = *eta;
  if (stage) j["stage"] = stageText(*stage);
  // The file's device and inode go only into the history form, where completedFile needs them
  // after a restart to recognise the published file.
  if (form == Form::kHistory && publishedFile) {
    j["publishedFile"] = {{"device", publishedFile->device}, {"inode", publishedFile->inode}};
  }
  // Titles come from web pages and may hold broken UTF-8: replace, never
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Fails on a missing member, a value that is not a string or an unknown mode, and writes out only
// on success.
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

// Each reader of an optional member: absent or null leaves it absent, a
// value of the right kind sets it, anything else fails.
bool readOptionalTime(const nlohmann::json& j, const char* name, std::optional<UTCTime>* out) {
  std::optional<std::string> text;
  if (!readOptional(j, name, &text)) return false;
  out->reset();
  if (!text) return true;
  *out = parseRFC3339(*text);
  // Text was present, so an empty result here means it could not be parsed; that must fail rather
  // than pass as an absent time.
  return out->has_value();
}

bool readOptionalCount(const nlohmann::json& j, const char* name, std::optional<int64_t>* out) {
  auto it = j.find(name);
  out->reset();
  if (it == j.end() || it->is_null()) return true;
  // Real numbers are refused even when whole: 5 passes, 5.0 does not.
  if (!it->is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned, so the upper bound is checked before the
  // cast: 9223372036854775808, one above INT64_MAX, would otherwise turn negative.
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(value);
    return true;
  }
  int64_t value = it->get<int64_t>();
  if (value < 0) return false;
  *out = value;
  return true;
}

bool readOptionalBool(const nlohmann::json& j, const char* name, std::optional<bool>* out) {
  auto it = j.find(name);
  out->reset();
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

bool readOptionalStage(const nlohmann::json& j, std::optional<JobStage>* out) {
  std::optional<std::string> text;
  if (!readOptional(j, "stage", &text)) return false;
  out->reset();
  if (!text) return true;
  *out = jobStageFromText(*text);
  return out->has_value();
}

bool readOptionalFile(const nlohmann::json& j, std::optional<FileIdentity>* out) {
  auto it = j.find("publishedFile");
  out->reset();
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  auto device = it->find("device");
  auto inode = it->find("inode");
  // Both halves are required, since neither identifies a file alone. Negative and fractional
  // numbers fail the unsigned test.
  if (device == it->end() || inode == it->end() || !device->is_number_unsigned() ||
      !inode->is_number_unsigned()) {
    return false;
  }
  *out = FileIdentity{device->get<uint64_t>(), inode->get<uint64_t>()};
  return true;
}

}  // namespace

std::optional<VideoJobSnapshot> VideoJobSnapshot::fromJSON(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, tested next, instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return fromParsedJSON(j);
}

std::optional<VideoJobSnapshot> VideoJobSnapshot::fromParsedJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  VideoJobSnapshot s;
  auto progress = j.find("progress");
  if (progress == j.end() || !progress->is_number()) return std::nullopt;
  s.progress = progress->get<double>();
  std::string status;
  // The chain stops at the first member that fails, and the partly filled s is dropped with it, so
  // callers never see half a job.
  if (!readString(j, "id", &s.id) || !readString(j, "status", &status) ||
      !readString(j, "title", &s.title) || !readMode(j, "mode", &s.mode) ||
      !readMode(j, "requestedMode", &s.requestedMode) ||
      !readOptional(j, "filename", &s.filename) || !readOptional(j, "message", &s.message) ||
      !readOptional(j, "error", &s.error) || !readOptional(j, "detail", &s.detail) ||
      !readOptionalBool(j, "updateMayHelp", &s.updateMayHelp) ||
      !readOptional(j, "url", &s.url) ||
      !readOptionalTime(j, "createdAt", &s.createdAt) ||
      !readOptionalTime(j, "finishedAt", &s.finishedAt) ||
      !readOptionalCount(j, "downloadedBytes", &s.downloadedBytes) ||
      !readOptionalCount(j, "totalBytes", &s.totalBytes) ||
      !readOptionalCount(j, "speed", &s.speed) || !readOptionalCount(j, "eta", &s.eta) ||
      !readOptionalStage(j, &s.stage) || !readOptionalFile(j, &s.publishedFile)) {
    return std::nullopt;
  }
  // Status is required and must be a known word; the text is mapped only once the other members
  // have been read.
  std::optional<JobStatus> parsed = jobStatusFromText(status);
  if (!parsed) return std::nullopt;
  s.status = *parsed;
  return s;
}

// Clears the four transfer members together and leaves stage alone, so a caller that ends the
// stage resets it separately.
void VideoJobSnapshot::dropTransfer() {
  downloadedBytes.reset();
  totalBytes.reset();
  speed.reset();
  eta.reset();
}

std::string toJSONArray(const std::vector<VideoJobSnapshot>& jobs, VideoJobSnapshot::Form form) {
  std::string text = "[";
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Commas go between objects only, so no jobs give "[]". Two objects of 100 bytes give 203
    // bytes: 200, one comma and two brackets.
    if (i > 0) text += ',';
    text += jobs[i].toJSON(form);
  }
  text += ']';
  return text;
}

std::string toJSONList(const std::vector<VideoJobSnapshot>& jobs) {
  return "{\"jobs\":" + toJSONArray(jobs) + "}";
}

}  // namespace zarnel
