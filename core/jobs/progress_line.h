#ifndef ZARNEL_CORE_JOBS_PROGRESS_LINE_H_
#define ZARNEL_CORE_JOBS_PROGRESS_LINE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/jobs/video_job_snapshot.h"

namespace zarnel {

// The progress one downloader output line reports: for a line beginning
// with "[download]", the first match of \d+(?:\.\d+)?% (ASCII digits) without
// its "%", as a number clamped to 0..99.9 (100 belongs to a completed job).
// Nothing for any other line or a line without a match. Pure; any bytes.
std::optional<double> progressFromLine(std::string_view line);

// What one "[download]" progress line of the downloader states; each member
// only when the line gives it.
struct DownloadProgress {
  std::optional<double> percent;           // progressFromLine of the line
  std::optional<int64_t> downloadedBytes;  // stated, or the percentage of the size
  std::optional<int64_t> totalBytes;       // exact, or the estimate after "~"
  std::optional<int64_t> speed;            // bytes per second
  std::optional<int64_t> eta;              // seconds left

  bool operator==(const DownloadProgress&) const = default;
};

// Reads a progress line in the forms the downloader prints (sizes in B,
// KiB, MiB ... with two decimals, right-aligned, so spaces vary):
//   [download]  42.7% of   10.00MiB at    1.00MiB/s ETA 00:05
//   [download]  42.7% of ~  10.00MiB at    1.00MiB/s ETA 01:02:05 (frag 3/10)
//   [download]    1.00KiB at  Unknown B/s (00:00:01)
//   [download] 100% of  158.84KiB in 00:00:04 at 38.57KiB/s
// "Unknown", "N/A" and "--:--:--" leave their member absent; so does a
// number of bytes above 2^53. Nothing when the line has neither a
// percentage nor a size at its start (a "Destination:" line, a retry
// notice). Pure; any bytes.
std::optional<DownloadProgress> downloadProgressFromLine(std::string_view line);

// The stage a downloader line announces: "[Merger] Merging formats" is
// merge; "[VideoConvertor] Converting", "[VideoRemuxer] Remuxing" and any
// "[Fixup...]" step are convert; "[ExtractAudio] Destination:" is
// extract-audio. Nothing for any other line, including a step's "Not
// converting ..." when it has nothing to do. Pure; any bytes.
std::optional<JobStage> stageFromLine(std::string_view line);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_PROGRESS_LINE_H_
