#ifndef ZARNEL_CORE_JOBS_VIDEO_JOB_SNAPSHOT_H_
#define ZARNEL_CORE_JOBS_VIDEO_JOB_SNAPSHOT_H_

#include <optional>
#include <string>
#include <string_view>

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

  // The start value: queued, progress 0, the placeholder title, mode and
  // requestedMode both `mode`, no filename, message or error.
  static VideoJobSnapshot make(std::string id, VideoMode mode);

  // Compact UTF-8 JSON object; members id, status, progress, title, mode,
  // requestedMode, then filename, message and error only when present (never
  // null). progress is a plain decimal number such as 0.0, 42.7 or 100.0.
  std::string toJSON() const;

  // Strict inverse of toJSON(): the six required members with their types
  // (status one of the six words), optional members absent, null or
  // strings, other members ignored. Returns nothing for anything else.
  static std::optional<VideoJobSnapshot> fromJSON(std::string_view json);

  bool operator==(const VideoJobSnapshot&) const = default;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_VIDEO_JOB_SNAPSHOT_H_
