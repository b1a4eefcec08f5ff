#include "core/jobs/video_job.h"

#include <utility>

namespace zarnel {

VideoJob::VideoJob(std::string id, std::string url, VideoMode mode)
    : value(VideoJobSnapshot::make(std::move(id), mode)), sourceURL(std::move(url)) {}

void VideoJob::cancel() {
  MutexLock l(&lock);
  cancelled = true;
  // terminate() never waits, so calling it under the lock is allowed.
  if (process && process->isRunning()) process->terminate();
  if (value.status == JobStatus::queued) value.status = std::string(JobStatus::cancelled);
}

VideoJobSnapshot VideoJob::copyValue() {
  MutexLock l(&lock);
  return value;
}

bool VideoJob::isCancelled() {
  MutexLock l(&lock);
  return cancelled;
}

}  // namespace zarnel
