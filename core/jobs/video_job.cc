#include "core/jobs/video_job.h"

#include <utility>

namespace zarnel {

JobEnding JobEnding::completed(std::string filename, VideoMode mode, FileIdentity file) {
  return JobEnding(Kind::kCompleted, std::move(filename), mode, FailureReason{}, file);
}
JobEnding JobEnding::failed(std::string error, FailureReason reason) {
  return JobEnding(Kind::kFailed, std::move(error), VideoMode::mp4, std::move(reason));
}
JobEnding JobEnding::failedUnlessCancelled(std::string error, FailureReason reason) {
  return JobEnding(Kind::kFailedUnlessCancelled, std::move(error), VideoMode::mp4,
                   std::move(reason));
}
JobEnding JobEnding::cancelled() { return JobEnding(Kind::kCancelled, {}, VideoMode::mp4); }

VideoJob::VideoJob(std::string id, std::string sourceURL, VideoMode requestedMode,
                   UTCTime createdAt, std::shared_ptr<ChangeCount> changes)
    : id_(std::move(id)),
      sourceURL_(std::move(sourceURL)),
      requestedMode_(requestedMode),
      changes_(std::move(changes)),
      value_(VideoJobSnapshot::make(id_, requestedMode)) {
  value_.url = sourceURL_;
  value_.createdAt = createdAt;
}

VideoJob::VideoJob(const VideoJobSnapshot& kept, std::shared_ptr<ChangeCount> changes)
    : id_(kept.id),
      sourceURL_(kept.url.value_or("")),
      requestedMode_(kept.requestedMode),
      changes_(std::move(changes)),
      value_(kept) {}

void VideoJob::changed() {
  if (changes_) changes_->fetch_add(1, std::memory_order_acq_rel);
}

VideoJobSnapshot VideoJob::snapshot() const {
  MutexLock l(&mu_);
  return value_;
}

JobStatus VideoJob::status() const {
  MutexLock l(&mu_);
  return value_.status;
}

bool VideoJob::isCancelled() const {
  MutexLock l(&mu_);
  return cancelled_;
}

bool VideoJob::cancel() {
  MutexLock l(&mu_);
  if (!isActive(value_.status)) return false;
  cancelled_ = true;
  if (process_ && process_->isRunning()) process_->terminate();
  if (value_.status == JobStatus::queued) {
    changed();
    value_.status = JobStatus::cancelled;
    value_.finishedAt = currentUTCTime();
  }
  return true;
}

void VideoJob::killProcess() {
  MutexLock l(&mu_);
  if (process_ && process_->isRunning()) process_->kill();
}

void VideoJob::startAttempt() {
  MutexLock l(&mu_);
  changed();
  value_.status = JobStatus::analyzing;
  value_.progress = 0;
  value_.error.reset();
  value_.stage.reset();
  value_.dropTransfer();
}

void VideoJob::probed(std::string title, VideoMode mode, std::optional<std::string> message) {
  MutexLock l(&mu_);
  changed();
  value_.title = std::move(title);
  value_.mode = mode;
  if (message) value_.message = std::move(message);
  value_.status = JobStatus::downloading;
  value_.stage = JobStage::download;
}

void VideoJob::fallBack(VideoMode mode, std::string message) {
  MutexLock l(&mu_);
  changed();
  value_.mode = mode;
  value_.message = std::move(message);
  value_.progress = 0;
  value_.stage = JobStage::download;
  value_.dropTransfer();
}

void VideoJob::note(std::string message) {
  MutexLock l(&mu_);
  value_.message = std::move(message);
}

void VideoJob::downloadProgress(const DownloadProgress& report) {
  MutexLock l(&mu_);
  changed();
  if (report.percent) value_.progress = *report.percent;
  value_.downloadedBytes = report.downloadedBytes;
  value_.totalBytes = report.totalBytes;
  value_.speed = report.speed;
  value_.eta = report.eta;
  value_.stage = JobStage::download;
}

void VideoJob::enterStage(JobStage stage) {
  MutexLock l(&mu_);
  changed();
  value_.stage = stage;
  if (stage != JobStage::download) value_.dropTransfer();
}

void VideoJob::end(const JobEnding& ending) {
  MutexLock l(&mu_);
  changed();
  value_.stage.reset();
  value_.dropTransfer();
  if (!value_.finishedAt) value_.finishedAt = currentUTCTime();
  switch (ending.kind_) {
    case JobEnding::Kind::kFailedUnlessCancelled:
      if (cancelled_) {
        value_.status = JobStatus::cancelled;
        return;
      }
      [[fallthrough]];
    case JobEnding::Kind::kFailed:
      value_.status = JobStatus::failed;
      value_.error = ending.text_;
      value_.detail = ending.reason_.detail;
      value_.updateMayHelp = ending.reason_.updateMayHelp;
      return;
    case JobEnding::Kind::kCancelled:
      value_.status = JobStatus::cancelled;
      return;
    case JobEnding::Kind::kCompleted:
      value_.status = JobStatus::completed;
      value_.progress = 100.0;
      value_.filename = ending.text_;
      value_.publishedFile = ending.file_;
      value_.mode = ending.mode_;
      return;
  }
}

void VideoJob::attachProcess(std::shared_ptr<ChildProcess> process) {
  MutexLock l(&mu_);
  process_ = std::move(process);
  if (cancelled_) process_->terminate();
}

void VideoJob::detachProcess() {
  MutexLock l(&mu_);
  process_.reset();
}

}  // namespace zarnel
