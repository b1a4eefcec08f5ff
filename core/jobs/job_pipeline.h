#ifndef ZARNEL_CORE_JOBS_JOB_PIPELINE_H_
#define ZARNEL_CORE_JOBS_JOB_PIPELINE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job.h"
#include "core/net/tool_network.h"
#include "core/tools/yt_dlp_tool.h"

namespace zarnel {

// Where a job's tools and files are.
struct PipelineSettings {
  std::string ytDlp;
  std::string ffmpeg;
  std::string downloads;           // the folder that receives finished files
  std::string temporaryDirectory;  // the jobs' temporary files
  // Which yt-dlp a job runs, asked once as the job starts; empty means ytDlp.
  std::function<YtDlpTool()> chooseYtDlp = nullptr;
  // The downloader's way to the network, refusing local destinations; null:
  // whatever the tools' environment says.
  std::shared_ptr<ToolNetwork> proxy = nullptr;
};

// Takes one job from "queued" to an ending, with the yt-dlp chosen as it
// starts (kept to the end). Checks that both tools are executable, creates
// the download folder and the job's staging folder in it, and writes the
// proxy's address with the job's credentials into a file of the job in the
// temporary folder (never into a command line, which every local user can
// read). Then runs up to three attempts, each a probe, a download from the
// metadata the probe saved, an audio download when that file has no video
// stream, and one check of the file; before another attempt after a failure
// that may pass later, pauses 1 s, then 2 s.
//
// Endings: a checked file is published into the download folder, and is
// published too when the job was cancelled after the check; nothing
// unchecked leaves the staging folder. An attempt without a checked file
// ends the job at once with the address policy's message when the proxy
// refused a destination for the job; other failures are classified into the
// person's messages from the tool's words (the probe's error output, or the
// downloader's error line, else its last line), and only a job that made
// another attempt says it retried. A failed job carries those words,
// cleaned, as its detail (failureDetail, with the proxy's credentials among
// the secrets), and whether a newer yt-dlp may help (newerYtDlpMayFix). A cancel is seen before the first attempt, after each
// attempt and each pause, and in a failing tool. The job is released from
// the proxy before its ending is written.
//
// Every tool starts through the runner, every pause through pause, so the
// whole run can be driven in memory.
//
// Thread-safety: constant after construction; run() may be called from
// several threads for different jobs.
class JobPipeline {
 public:
  using Pause = std::function<void(std::chrono::seconds)>;

  JobPipeline(PipelineSettings settings, std::shared_ptr<ToolRunner> runner, Pause pause);

  // True when the yt-dlp a job would run now and then ffmpeg are executable
  // files for this user; read afresh on every call.
  bool toolsReady() const;

  // Runs the job to its ending, written in one update once the job's
  // staging folder and temporary files are gone. Never throws.
  void run(VideoJob& job) const;

 private:
  YtDlpTool chooseYtDlp() const;
  bool toolsReady(const YtDlpTool& ytDlp) const;
  JobEnding runAttempts(VideoJob& job, const YtDlpTool& ytDlp) const;

  // Constant after construction.
  const PipelineSettings settings_;
  const std::shared_ptr<ToolRunner> runner_;
  const Pause pause_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_JOB_PIPELINE_H_
