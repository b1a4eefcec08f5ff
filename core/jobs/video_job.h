#ifndef ZARNEL_CORE_JOBS_VIDEO_JOB_H_
#define ZARNEL_CORE_JOBS_VIDEO_JOB_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/jobs/progress_line.h"
#include "core/jobs/video_job_snapshot.h"
#include "core/platform/child_process.h"
#include "core/platform/mutex.h"

namespace zarnel {

// What a failed job says beyond its message: the snapshot's detail and
// updateMayHelp.
struct FailureReason {
  std::optional<std::string> detail;
  bool updateMayHelp = false;
};

// How one pipeline run ends, decided first and written later in one update
// (VideoJob::end).
class JobEnding {
 public:
  // "completed", progress 100, the file name, the mode finally used and
  // which file was published under that name.
  static JobEnding completed(std::string filename, VideoMode mode, FileIdentity file);
  // "failed" with error as the person's message, and the reason.
  static JobEnding failed(std::string error, FailureReason reason = {});
  // "cancelled" when the job was cancelled by the time the ending is
  // written (a cancelled tool fails too), else "failed" as above.
  static JobEnding failedUnlessCancelled(std::string error, FailureReason reason = {});
  static JobEnding cancelled();

 private:
  friend class VideoJob;
  enum class Kind { kCompleted, kFailed, kFailedUnlessCancelled, kCancelled };
  JobEnding(Kind kind, std::string text, VideoMode mode, FailureReason reason = {},
            FileIdentity file = {})
      : kind_(kind), text_(std::move(text)), mode_(mode), reason_(std::move(reason)), file_(file) {}

  Kind kind_;
  std::string text_;  // the file name or the error
  VideoMode mode_;
  FailureReason reason_;
  FileIdentity file_;
};

// The live job: its public state, its cancel flag and the tool process that
// currently runs for it. Owned by the registry; the pipeline's work item
// holds it weakly.
//
// The pipeline changes the state only through the named transitions below,
// each one update under the job's lock. A cancel comes from a connection
// thread at any time.
//
// Thread-safety: every method may be called from any thread. The lock is
// held for one copy or one update, never while a child process runs or is
// waited for (terminate() never waits). Lock order: the registry's lock
// before a job's lock, never the reverse.
class VideoJob {
 public:
  // Counts the updates of the public state of a group of jobs (a
  // registry's), so that what was made from their snapshots can tell that
  // it is out of date.
  using ChangeCount = std::atomic<uint64_t>;

  // A new job: "queued", its url the address given. Every later update of
  // its public state adds one to changes, when given.
  VideoJob(std::string id, std::string sourceURL, VideoMode requestedMode,
           UTCTime createdAt = currentUTCTime(),
           std::shared_ptr<ChangeCount> changes = nullptr);
  // A job kept from an earlier run, exactly as kept; its status must be an
  // ending, so it never runs again.
  explicit VideoJob(const VideoJobSnapshot& kept, std::shared_ptr<ChangeCount> changes = nullptr);
  VideoJob(const VideoJob&) = delete;
  VideoJob& operator=(const VideoJob&) = delete;

  // Constant after construction.
  const std::string& id() const { return id_; }
  // The address validateMediaURL returned.
  const std::string& sourceURL() const { return sourceURL_; }
  VideoMode requestedMode() const { return requestedMode_; }

  VideoJobSnapshot snapshot() const EXCLUDES(mu_);
  JobStatus status() const EXCLUDES(mu_);
  bool isCancelled() const EXCLUDES(mu_);

  // For an active job: sets the cancel flag, terminates the registered
  // process when it runs, turns a queued job "cancelled" (a running one is
  // ended by its pipeline) and returns true. Returns false for an ending,
  // which stays as it is.
  bool cancel() EXCLUDES(mu_);

  // For a stop that cannot wait any longer: ends the attached process's
  // whole group with SIGKILL when it runs. Changes no state (cancel first).
  void killProcess() EXCLUDES(mu_);

  // The pipeline's transitions. The transfer members (downloadedBytes,
  // totalBytes, speed, eta) exist only in the download stage, and the stage
  // only while the job downloads; finishedAt is set by the first ending;
  // detail and updateMayHelp only by a "failed" one.
  // A new attempt: "analyzing", progress 0, no error, no stage.
  void startAttempt() EXCLUDES(mu_);
  // The probe has spoken: title and mode set, message set when given (kept
  // otherwise), "downloading" in the download stage.
  void probed(std::string title, VideoMode mode, std::optional<std::string> message)
      EXCLUDES(mu_);
  // The download starts again in mode with a notice: progress back to 0,
  // the download stage from its start.
  void fallBack(VideoMode mode, std::string message) EXCLUDES(mu_);
  // A progress line of the downloader: the download stage, the progress
  // when the line gives one, and the transfer members as the line states
  // them (those it does not state become absent).
  void downloadProgress(const DownloadProgress& report) EXCLUDES(mu_);
  // A note for the person (the message), kept until another replaces it.
  void note(std::string message) EXCLUDES(mu_);
  // The job moves on to stage; any stage but download drops the transfer
  // members.
  void enterStage(JobStage stage) EXCLUDES(mu_);
  void end(const JobEnding& ending) EXCLUDES(mu_);

  // The tool process that a cancel must reach. Attaching to a job that was
  // cancelled meanwhile terminates the process at once, so no cancel is
  // lost between a launch and its registration.
  void attachProcess(std::shared_ptr<ChildProcess> process) EXCLUDES(mu_);
  void detachProcess() EXCLUDES(mu_);

 private:
  // Names mu_ in its lock-order annotation.
  friend class VideoJobManager;

  // Called by every update of value_, under the lock, so that a reader that
  // read the count before taking the lock either sees the update or a count
  // that has since moved.
  void changed() REQUIRES(mu_);

  // Constant after construction.
  const std::string id_;
  const std::string sourceURL_;
  const VideoMode requestedMode_;
  const std::shared_ptr<ChangeCount> changes_;

  mutable Mutex mu_;
  VideoJobSnapshot value_ GUARDED_BY(mu_);
  std::shared_ptr<ChildProcess> process_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// Makes a child the job's attached process for the lifetime of this object.
// Not thread-safe.
class ProcessRegistration {
 public:
  ProcessRegistration(VideoJob& job, std::shared_ptr<ChildProcess> child) : job_(job) {
    job_.attachProcess(std::move(child));
  }
  ~ProcessRegistration() { job_.detachProcess(); }
  ProcessRegistration(const ProcessRegistration&) = delete;
  ProcessRegistration& operator=(const ProcessRegistration&) = delete;

 private:
  VideoJob& job_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_VIDEO_JOB_H_
