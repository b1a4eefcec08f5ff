#ifndef ZARNEL_CORE_JOBS_DOWNLOAD_RUNNER_H_
#define ZARNEL_CORE_JOBS_DOWNLOAD_RUNNER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job.h"
#include "core/policy/video_mode.h"

namespace zarnel {

// What one downloader run needs besides the job.
struct DownloadSettings {
  std::string ytDlp;
  std::string ffmpeg;
  std::string outputDirectory;     // the downloader's --paths folder
  std::string temporaryDirectory;  // for the report file
  std::vector<std::string> ytDlpOptions = {};  // before the run's own arguments
  // A configuration file the downloader reads as well; empty for none.
  std::string optionsFile = {};
};

// The outcome of one downloader run.
struct DownloadResult {
  int32_t status = 0;                      // exit status; 128 + N for signal N
  std::optional<std::string> outputPath;  // last non-empty line of the report file
  std::string error;       // last non-empty output line
  std::string errorLine;   // last of them that is an error line (isToolErrorLine)
};

// Runs the downloader once, through runner, for job in mode from the
// metadata a probe saved in metadataFile, its stdout and
// stderr on one pipe, each UTF-8 output line fed to updateProgress (a line
// that is not UTF-8 only counts as a reason, its bad bytes replaced by
// U+FFFD). The report file "zarnel-video-<id>-<attempts>-<mode>.txt"
// in the temporary folder is deleted before the run and after reading it.
// The child is the job's attached process while it runs. Throws EngineError
// only when the downloader cannot be started; a cancelled run returns its
// non-zero status. Runs on the job queue.
DownloadResult download(VideoJob& job, VideoMode mode, int attempts,
                        const std::string& metadataFile, const DownloadSettings& settings,
                        ToolRunner& runner);

// Passes one output line to the job: a progress line's report
// (downloadProgressFromLine), or the stage a post-processing line announces
// (stageFromLine); other lines change nothing.
void updateProgress(std::string_view line, VideoJob& job);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_DOWNLOAD_RUNNER_H_
