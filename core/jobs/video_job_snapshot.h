#ifndef ZARNEL_CORE_JOBS_VIDEO_JOB_SNAPSHOT_H_
#define ZARNEL_CORE_JOBS_VIDEO_JOB_SNAPSHOT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/platform/file_identity.h"
#include "core/platform/utc_time.h"
#include "core/policy/video_mode.h"

namespace zarnel {

// Where a job stands. queued, analyzing and downloading are active: they
// count toward the queue limit and accept a cancel. The others are endings.
enum class JobStatus { queued, analyzing, downloading, completed, failed, cancelled };

// The status word of the JSON form: "queued", "analyzing", ...
std::string_view statusText(JobStatus status);
// The inverse of statusText, exact and case-sensitive.
std::optional<JobStatus> jobStatusFromText(std::string_view text);
bool isActive(JobStatus status);

// What a downloading job is doing: transferring, then the downloader's
// post-processing (merging video and audio, converting the container,
// extracting the audio), then the engine's own check of the file.
enum class JobStage { download, merge, convert, extractAudio, verify };

// The stage word of the JSON form: "download", "merge", "convert",
// "extract-audio", "verify".
std::string_view stageText(JobStage stage);
// The inverse of stageText, exact and case-sensitive.
std::optional<JobStage> jobStageFromText(std::string_view text);

// Placeholder title until the metadata probe has read the real one.
inline constexpr std::string_view kPlaceholderTitle = "正在读取视频标题…";

// A job's public state, a plain value: every holder has its own copy.
struct VideoJobSnapshot {
  std::string id;
  JobStatus status = JobStatus::queued;
  double progress = 0;
  std::string title;
  VideoMode mode = VideoMode::mp4;
  VideoMode requestedMode = VideoMode::mp4;
  std::optional<std::string> filename;
  std::optional<std::string> message;
  std::optional<std::string> error;
  // On a failed job: the tool's own reason, cleaned (failureDetail), when
  // it gave one; and whether a newer yt-dlp may help (newerYtDlpMayFix).
  std::optional<std::string> detail;
  std::optional<bool> updateMayHelp;
  // The address as accepted.
  std::optional<std::string> url;
  std::optional<UTCTime> createdAt;
  // When the job first reached an ending.
  std::optional<UTCTime> finishedAt;
  // While the downloader transfers, what its progress line states: bytes
  // so far, the size (exact or estimated), bytes per second, seconds left.
  std::optional<int64_t> downloadedBytes;
  std::optional<int64_t> totalBytes;
  std::optional<int64_t> speed;
  std::optional<int64_t> eta;
  std::optional<JobStage> stage;
  // Which file a completed job published under filename, as it was then:
  // open and reveal act on nothing else. In the history's form only.
  std::optional<FileIdentity> publishedFile;

  // Forgets the figures of a running transfer: downloadedBytes,
  // totalBytes, speed and eta.
  void dropTransfer();

  // The start value: queued, progress 0, the placeholder title, mode and
  // requestedMode both `mode`; none of the optional members.
  static VideoJobSnapshot make(std::string id, VideoMode mode);

  // Compact UTF-8 JSON object; members id, status, progress, title, mode,
  // requestedMode, then filename, message, error, detail, updateMayHelp
  // (a boolean), url, createdAt,
  // finishedAt, downloadedBytes, totalBytes, speed, eta and stage only when
  // present (never null). progress is a plain decimal number such as 0.0,
  // 42.7 or 100.0; times are RFC 3339 texts in UTC with milliseconds
  // ("2026-01-02T03:04:05.678Z"); the byte counts, speed and eta are
  // integers; stage is its word. The history's form adds, when known,
  // "publishedFile":{"device":N,"inode":N}; the API's answers never hold it.
  enum class Form { kAnswer, kHistory };
  std::string toJSON(Form form = Form::kAnswer) const;

  // Strict inverse of toJSON(): the six required members with their types
  // (status one of the six words), optional members absent, null or of
  // their type (times any RFC 3339 text, counts non-negative integers,
  // stage one of its words, updateMayHelp a boolean, publishedFile an object
  // of two non-negative integers), other members ignored. Returns nothing
  // for anything else.
  static std::optional<VideoJobSnapshot> fromJSON(std::string_view json);
  // The same, for a document already parsed.
  static std::optional<VideoJobSnapshot> fromParsedJSON(const nlohmann::json& json);

  bool operator==(const VideoJobSnapshot&) const = default;
};

// The jobs as a JSON array of toJSON(form) objects, in their order.
std::string toJSONArray(const std::vector<VideoJobSnapshot>& jobs,
                        VideoJobSnapshot::Form form = VideoJobSnapshot::Form::kAnswer);

// The job list as the API answers it: {"jobs":toJSONArray(jobs)}.
std::string toJSONList(const std::vector<VideoJobSnapshot>& jobs);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_VIDEO_JOB_SNAPSHOT_H_
