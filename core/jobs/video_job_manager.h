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
    // The blocking pause between attempts; tests replace it. The default
    // one ends early at shutdown().
    JobPipeline::Pause sleep;
    // Folder for the jobs' temporary files; empty means $TMPDIR, else /tmp.
    // The engine gives each run a private one.
    std::string temporaryDirectory;
    // Starts the tools; empty means the real processes.
    std::shared_ptr<ToolRunner> runner;
  };

  static constexpr int kQueueLimit = 20;

  VideoJobManager(std::string ytDlp, std::string ffmpeg, std::string downloads,
                  Options options = {});
  ~VideoJobManager();

  // True when ytDlp and then ffmpeg are executable for this user; read
  // afresh on every call.
  bool toolsReady() const;

  // Admits a job or throws EnginePolicyError (invalidMode, invalidURL,
  // unsupportedAddress, queueFull). When the job cannot be started (no
  // thread for the job queue, or after shutdown()), throws EngineError and
  // leaves the registry as it was. Returns the new job's snapshot.
  VideoJobSnapshot enqueue(std::string_view url, std::string_view mode) EXCLUDES(mu_);

  std::optional<VideoJobSnapshot> snapshot(std::string_view id) EXCLUDES(mu_);

  // True when a cancel was issued to an active job.
  bool cancel(std::string_view id) EXCLUDES(mu_);

  // Shows a completed job's file in the file manager without waiting; true
  // when the reveal was started (or the file still exists).
  bool reveal(std::string_view id) EXCLUDES(mu_);

  // Removes the staging folders (".zarnel-<id>") in the download folder
  // that belong to no job of this registry: what a killed engine left.
  // Only an engine that no other engine of this user can run beside (the
  // holder of the service port) may call it. Never follows a symbolic link;
  // failures are ignored.
  void removeLeftoverStagingFolders() EXCLUDES(mu_);

  // The engine's clean stop: refuses new jobs, cancels every active job
  // (the running tool's whole process group gets SIGTERM; queued jobs never
  // start), ends the default pause between attempts at once, and waits
  // until the running pipeline has ended its job and removed its staging
  // folder and temporary files. A tool still running after grace gets
  // SIGKILL; the wait ends after another grace at most. Returns true when
  // the job queue was idle in time. Not from the job queue's thread.
  bool shutdown(std::chrono::milliseconds grace) EXCLUDES(mu_);

 private:
  std::shared_ptr<VideoJob> find(std::string_view id) EXCLUDES(mu_);
  bool stopping() const EXCLUDES(mu_);
  // The default pause: length, or until shutdown().
  void pause(std::chrono::seconds length) EXCLUDES(mu_);

  // Constant after construction.
  const std::string downloads_;
  const JobPipeline pipeline_;

  // The lock order, checked by clang: mu_ before any job's lock.
  mutable Mutex mu_ ACQUIRED_BEFORE(VideoJob::mu_);
  std::map<std::string, std::shared_ptr<VideoJob>, std::less<>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Signalled when stopping_ turns true.
  CondVar stopped_{&mu_};

  // Declared last so that it is destroyed first, while the fields its work
  // items read still exist.
  SerialQueue queue_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_VIDEO_JOB_MANAGER_H_
