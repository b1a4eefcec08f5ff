#ifndef ZARNEL_CORE_JOBS_VIDEO_JOB_H_
#define ZARNEL_CORE_JOBS_VIDEO_JOB_H_

#include <memory>
#include <string>

#include "core/jobs/video_job_snapshot.h"
#include "core/platform/child_process.h"
#include "core/platform/mutex.h"

namespace zarnel {

// The live job. Owned by the registry for the life of the process; the
// pipeline's work item holds it weakly.
//
// Thread-safety: value, process and cancelled are read and written only with
// lock held, for one copy or one update, never while a child process runs or
// is waited for. Lock order: the registry's lock before a job's lock, never
// the reverse.
class VideoJob {
 public:
  VideoJob(std::string id, std::string sourceURL, VideoMode mode);
  VideoJob(const VideoJob&) = delete;
  VideoJob& operator=(const VideoJob&) = delete;

  // Sets cancelled; terminates process when present and running (never
  // waits); turns a "queued" job "cancelled". Other statuses stay: the
  // pipeline ends a running job itself. Idempotent.
  void cancel() EXCLUDES(lock);

  // A copy of value, taken under lock.
  VideoJobSnapshot copyValue() EXCLUDES(lock);
  bool isCancelled() EXCLUDES(lock);

  Mutex lock;
  VideoJobSnapshot value GUARDED_BY(lock);
  std::shared_ptr<ChildProcess> process GUARDED_BY(lock);
  bool cancelled GUARDED_BY(lock) = false;

  // Constant after construction: the address validateMediaURL returned.
  const std::string sourceURL;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_VIDEO_JOB_H_
