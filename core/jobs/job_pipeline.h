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

// Takes one job from "queued" to an ending with the yt-dlp chosen as it
// starts (kept to the end, whatever is chosen meanwhile): checks that both
// tools are executable, creates the download folder and the job's staging
// folder inside it, writes the proxy's address with the job's credentials
// into a configuration file of the job in the temporary folder (never into a
// command line, which every local user can read), then runs up to three attempts of probe, download (from the
// metadata the probe saved, so the page is extracted once per attempt),
// audio fallback when the video has no video stream, and one check of the
// file;
// retries what may pass on a later attempt after a pause of 1 s, then 2 s;
// classifies failures into the person's messages (a run in which the proxy
// refused a local destination fails at once with the address policy's
// message); and publishes only a checked file into the download folder. A
// cancel is seen at the checkpoints: before the first attempt, after the downloads of an attempt,
// after a pause, and in a failure. The job is released from the proxy
// before its ending is written.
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
