#ifndef ZARNEL_CORE_JOBS_VIDEO_JOB_MANAGER_H_
#define ZARNEL_CORE_JOBS_VIDEO_JOB_MANAGER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/job_history.h"
#include "core/jobs/job_pipeline.h"
#include "core/jobs/job_service.h"
#include "core/platform/serial_queue.h"
#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job.h"
#include "core/jobs/video_job_snapshot.h"
#include "core/platform/desktop_launcher.h"
#include "core/platform/mutex.h"

namespace zarnel {

// The one job registry, and the engine's JobService: admits jobs (at most
// 20 active), keeps the active jobs and the latest endings (at most 500, in
// at most 2 MiB of JSON), and runs
// each job's pipeline on one serial queue in admission order. With a history it starts from the jobs
// kept by the last run and keeps them again after every admission, ending
// and clearing, on a thread of its own. Create it with std::make_shared:
// queued work items hold it weakly.
//
// Thread-safety: every public operation may be called from any thread. mu_
// guards jobs_; it is taken before any job's lock and never held while a
// child process runs or is waited for, nor while a job's state is copied.
// The pipeline takes job locks only. listMu_ is held while the list's JSON
// is built, before mu_.
class VideoJobManager final : public JobService,
                              public std::enable_shared_from_this<VideoJobManager> {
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
    // Keeps the jobs across runs; empty keeps them in memory only.
    std::shared_ptr<JobHistory> history;
    // Which yt-dlp a job runs (and the health reports), asked as each job
    // starts; empty means ytDlp.
    std::function<YtDlpTool()> chooseYtDlp;
    // Waits, on each job's thread before it chooses, until the tools are
    // known (see PipelineSettings::awaitTools); empty: no wait.
    std::function<void()> awaitTools;
    // Where the desktop's commands (reveal, open) are looked for; empty
    // means PATH as it is when the registry is made.
    std::string desktopSearchPath;
    // The tools' way to the network (see PipelineSettings::proxy).
    std::shared_ptr<ToolNetwork> proxy;
    // A look for a newer yt-dlp after a failure one may fix (see
    // PipelineSettings::checkForNewerYtDlp); empty: none.
    std::function<bool(const std::function<bool()>& abandoned)> checkForNewerYtDlp;
  };

  static constexpr int kQueueLimit = 20;
  // Endings kept, in memory and in the history: the newest ones, at most
  // kEndingsKept of them and at most kEndingsBytes of their toJSON() forms
  // together (a comma each included). With links of up to 8 KiB, about 240
  // such endings fit; 500 ordinary ones take well under 1 MiB.
  static constexpr size_t kEndingsKept = 500;
  static constexpr size_t kEndingsBytes = 2 << 20;
  // The error of a job that was active when the engine last stopped.
  static constexpr std::string_view kInterrupted = "视频引擎已停止，任务未完成。";
  // How long shutdown() waits for the history's last write.
  static constexpr std::chrono::seconds kFinalSaveLimit{10};

  // Loads the history: a job kept as active comes back "failed" with
  // kInterrupted (and without stage or transfer members); only the newest
  // endings stay, within kEndingsKept and kEndingsBytes.
  VideoJobManager(std::string ytDlp, std::string ffmpeg, std::string downloads,
                  Options options = {});
  // Keeps the jobs one last time when a change is not yet kept.
  ~VideoJobManager() override;

  // True when the yt-dlp a job would run now and then ffmpeg are executable
  // for this user; read afresh on every call.
  bool toolsReady() const override;

  // Admits a job or throws EnginePolicyError (invalidMode, invalidURL,
  // unsupportedAddress, queueFull). When the job cannot be started (no
  // thread for the job queue, or after shutdown()), throws EngineError and
  // leaves the registry as it was. Returns the new job's snapshot.
  VideoJobSnapshot enqueue(std::string_view url, std::string_view mode) override EXCLUDES(mu_);

  std::optional<VideoJobSnapshot> snapshot(std::string_view id) override EXCLUDES(mu_);

  // Every job known, active ones first (the running one, then the queued
  // ones in admission order), then the endings, newest first. Creation
  // times are unique and follow admission order.
  std::vector<VideoJobSnapshot> list() override EXCLUDES(mu_);

  // Built on the first call after a change (an admission, any update of a
  // job, a forgotten job), then the same buffer for every call until the
  // next change.
  std::shared_ptr<const std::string> listJSON() override EXCLUDES(listMu_, mu_);

  // True when a cancel was issued to an active job.
  bool cancel(std::string_view id) override EXCLUDES(mu_);

  // Shows a completed job's file in the file manager without waiting; true
  // when the reveal was started (or the file still exists). False, starting
  // nothing, unless the job is completed and the regular file it published
  // (same device and inode, no link followed) is still at its name directly
  // in the download folder, with its mode's extension; an ending kept
  // without the published file's identity counts as none. While
  // kDesktopCommandLimit desktop commands run, it starts none and answers
  // whether the file exists.
  bool reveal(std::string_view id) override EXCLUDES(mu_);

  // Opens a completed job's file in the person's default application,
  // answered and checked like reveal, under the same limit.
  bool open(std::string_view id) override EXCLUDES(mu_);

  // Forgets every job that has ended; returns how many.
  size_t clearFinished() override EXCLUDES(mu_, saveMu_);

  static constexpr int kDesktopCommandLimit = 4;

  // Removes the staging folders (".zarnel-<id>") in the download folder
  // that no running job holds, of this registry or of another engine: what
  // a killed engine left, the jobs it kept included. Never follows a
  // symbolic link; failures are ignored.
  void removeLeftoverStagingFolders();

  // The engine's clean stop: refuses new jobs, cancels every active job
  // (the running tool's whole process group gets SIGTERM; queued jobs never
  // start), ends the default pause between attempts at once, and waits
  // until the running pipeline has ended its job and removed its staging
  // folder and temporary files. A tool still running after grace gets
  // SIGKILL; the wait ends after another grace at most. The jobs it ends
  // are "failed" with kInterrupted, as a killed engine leaves them, and
  // kept: the history holds them when it returns (unless its write takes
  // longer than kFinalSaveLimit). Returns true when the job queue was idle in time. Not from the
  // job queue's thread.
  bool shutdown(std::chrono::milliseconds grace) EXCLUDES(mu_);

 private:
  std::shared_ptr<VideoJob> find(std::string_view id) EXCLUDES(mu_);
  // After jobs_ gained or lost a job.
  void registryChanged() REQUIRES(mu_);
  std::vector<std::shared_ptr<VideoJob>> allJobs() EXCLUDES(mu_);
  // The completed job's file, checked as reveal and open need it.
  std::optional<std::string> completedFile(std::string_view id) EXCLUDES(mu_);
  // After an ending: forgets the oldest endings, then keeps the jobs.
  void jobEnded() EXCLUDES(mu_, saveMu_);
  // Drops the oldest endings beyond kEndingsKept and kEndingsBytes.
  void forgetOldEndings() EXCLUDES(mu_);
  // Queues one save, unless one is queued and has not started.
  void scheduleSave() EXCLUDES(mu_, saveMu_);
  void save() EXCLUDES(mu_, saveMu_);
  bool stopping() const EXCLUDES(mu_);
  // The default pause: length, or until shutdown().
  void pause(std::chrono::seconds length) EXCLUDES(mu_);

  // Constant after construction.
  const std::string downloads_;
  const JobPipeline pipeline_;
  const std::shared_ptr<JobHistory> history_;
  // Every command that shows or opens a file goes through it.
  DesktopLauncher desktop_;
  // Moves with every update of a job's state and every admission and
  // removal of a job, so the list's JSON can tell it is out of date.
  const std::shared_ptr<VideoJob::ChangeCount> changes_;

  // The list's JSON as last built, and changes_ as read before that build.
  Mutex listMu_ ACQUIRED_BEFORE(mu_);
  std::shared_ptr<const std::string> listJSON_ GUARDED_BY(listMu_);
  uint64_t listBuiltAt_ GUARDED_BY(listMu_) = 0;

  // The lock order, checked by clang: mu_ before any job's lock.
  mutable Mutex mu_ ACQUIRED_BEFORE(VideoJob::mu_);
  std::map<std::string, std::shared_ptr<VideoJob>, std::less<>> jobs_ GUARDED_BY(mu_);
  bool savePending_ GUARDED_BY(mu_) = false;
  // The creation time of the latest job admitted or kept.
  UTCTime lastCreated_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Signalled when stopping_ turns true.
  CondVar stopped_{&mu_};

  // Held across one save, so that saves take turns and a later one always
  // keeps a later state.
  Mutex saveMu_ ACQUIRED_BEFORE(mu_);

  // Runs the saves, so that no caller waits for the disk.
  SerialQueue historyQueue_;
  // Declared last so that it is destroyed first, while the fields its work
  // items read still exist.
  SerialQueue queue_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_VIDEO_JOB_MANAGER_H_
