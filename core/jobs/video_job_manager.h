#ifndef ZARNEL_CORE_JOBS_VIDEO_JOB_MANAGER_H_
#define ZARNEL_CORE_JOBS_VIDEO_JOB_MANAGER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/jobs/job_pipeline.h"
#include "core/jobs/serial_queue.h"
#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job.h"
#include "core/jobs/video_job_snapshot.h"
#include "core/platform/mutex.h"

namespace zarnel {

// The one job registry: admits jobs (at most 20 active), keeps every job for
// the life of the process, and runs each job's pipeline on one serial queue
// in admission order. Create it with std::make_shared: queued work items hold
// it weakly.
//
// Thread-safety: every public operation may be called from any thread. mu_
// guards jobs_; it is taken before any job's lock and never held while a
// child process runs or is waited for. The pipeline takes job locks only.
class VideoJobManager : public std::enable_shared_from_this<VideoJobManager> {
 public:
  struct Options {
    // The blocking pause between attempts; tests replace it.
    JobPipeline::Pause sleep;
    // Folder for the jobs' temporary files; empty means $TMPDIR, else /tmp.
    std::string temporaryDirectory;
    // Starts the tools; empty means the real processes.
    std::shared_ptr<ToolRunner> runner;
    // Which yt-dlp a job runs (and the health reports), asked as each job
    // starts; empty means ytDlp.
    std::function<YtDlpTool()> chooseYtDlp;
  };

  static constexpr int kQueueLimit = 20;

  VideoJobManager(std::string ytDlp, std::string ffmpeg, std::string downloads,
                  Options options = {});
  ~VideoJobManager();

  // True when the yt-dlp a job would run now and then ffmpeg are executable
  // for this user; read afresh on every call.
  bool toolsReady() const;

  // Admits a job or throws EnginePolicyError (invalidMode, invalidURL,
  // unsupportedAddress, queueFull). When the job cannot be started (no
  // thread for the job queue), throws EngineError and leaves the registry
  // as it was. Returns the new job's snapshot.
  VideoJobSnapshot enqueue(std::string_view url, std::string_view mode) EXCLUDES(mu_);

  std::optional<VideoJobSnapshot> snapshot(std::string_view id) EXCLUDES(mu_);

  // True when a cancel was issued to an active job.
  bool cancel(std::string_view id) EXCLUDES(mu_);

  // Shows a completed job's file in the file manager without waiting; true
  // when the reveal was started (or the file still exists).
  bool reveal(std::string_view id) EXCLUDES(mu_);

 private:
  std::shared_ptr<VideoJob> find(std::string_view id) EXCLUDES(mu_);

  // Constant after construction.
  const std::string downloads_;
  const JobPipeline pipeline_;

  // The lock order, checked by clang: mu_ before any job's lock.
  Mutex mu_ ACQUIRED_BEFORE(VideoJob::mu_);
  std::map<std::string, std::shared_ptr<VideoJob>, std::less<>> jobs_ GUARDED_BY(mu_);

  // Declared last so that it is destroyed first, while the fields its work
  // items read still exist.
  SerialQueue queue_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_VIDEO_JOB_MANAGER_H_
