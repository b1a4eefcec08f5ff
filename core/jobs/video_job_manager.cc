#include "core/jobs/video_job_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/jobs/job_files.h"
#include "core/platform/desktop_reveal.h"
#include "core/platform/random_bytes.h"
#include "core/platform/safe_files.h"
#include "core/platform/temporary_directory.h"
#include "core/policy/ascii_text.h"
#include "core/policy/engine_policy.h"
#include "core/platform/error.h"
#include "core/policy/engine_policy_error.h"

namespace zarnel {
namespace {

constexpr std::string_view kCannotStart = "本机视频引擎暂时无法开始下载，请稍后再试。";

// A random (version 4) UUID in canonical lower-case form.
std::string makeJobId() {
  unsigned char bytes[16];
  fillRandom(bytes, sizeof(bytes));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id = lowercaseHex(bytes);
  for (size_t dash : {8, 13, 18, 23}) id.insert(dash, 1, '-');
  return id;
}

// Listing order: the running job, the queued ones, then the endings.
int listingRank(const VideoJobSnapshot& job) {
  switch (job.status) {
    case JobStatus::analyzing:
    case JobStatus::downloading: return 0;
    case JobStatus::queued: return 1;
    default: return 2;
  }
}

UTCTime createdAt(const VideoJobSnapshot& job) { return job.createdAt.value_or(UTCTime{}); }

// An ending kept from a run that stopped before it ended has no finishedAt.
UTCTime endedAt(const VideoJobSnapshot& job) { return job.finishedAt.value_or(createdAt(job)); }

bool listedBefore(const VideoJobSnapshot& a, const VideoJobSnapshot& b) {
  const int rankA = listingRank(a);
  const int rankB = listingRank(b);
  if (rankA != rankB) return rankA < rankB;
  if (rankA < 2) {
    if (createdAt(a) != createdAt(b)) return createdAt(a) < createdAt(b);
  } else {
    if (endedAt(a) != endedAt(b)) return endedAt(a) > endedAt(b);
    if (createdAt(a) != createdAt(b)) return createdAt(a) > createdAt(b);
  }
  return a.id < b.id;
}

// A job the last run left active can never end now.
VideoJobSnapshot interrupted(VideoJobSnapshot job) {
  job.status = JobStatus::failed;
  job.error = std::string(VideoJobManager::kInterrupted);
  job.updateMayHelp = false;
  job.stage.reset();
  job.dropTransfer();
  return job;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

VideoJobManager::VideoJobManager(std::string ytDlp, std::string ffmpeg, std::string downloads,
                                 Options options)
    : downloads_(downloads),
      pipeline_(
          PipelineSettings{std::move(ytDlp), std::move(ffmpeg), std::move(downloads),
                           options.temporaryDirectory.empty()
                               ? systemTemporaryDirectory()
                               : std::move(options.temporaryDirectory),
                           std::move(options.chooseYtDlp), std::move(options.awaitTools),
                           std::move(options.proxy), std::move(options.checkForNewerYtDlp)},
          options.runner ? std::move(options.runner) : std::make_shared<SubprocessToolRunner>(),
          options.sleep ? std::move(options.sleep)
                        : [this](std::chrono::seconds length) { pause(length); }),
      history_(std::move(options.history)),
      desktop_(kDesktopCommandLimit, std::move(options.desktopSearchPath)),
      changes_(std::make_shared<VideoJob::ChangeCount>(0)) {
  if (!history_) return;
  {
    MutexLock lock(&mu_);
    for (VideoJobSnapshot& kept : history_->load()) {
      if (isActive(kept.status)) kept = interrupted(std::move(kept));
      if (kept.createdAt) lastCreated_ = std::max(lastCreated_, *kept.createdAt);
      jobs_.emplace(kept.id, std::make_shared<VideoJob>(kept, changes_));
    }
  }
  forgetOldEndings();
}

VideoJobManager::~VideoJobManager() {
  bool pending;
  {
    MutexLock lock(&mu_);
    pending = savePending_;
  }
  // The queued save will find this registry gone.
  if (pending) save();
}

bool VideoJobManager::toolsReady() const { return pipeline_.toolsReady(); }

VideoJobSnapshot VideoJobManager::enqueue(std::string_view url, std::string_view mode) {
  std::optional<VideoMode> parsed = videoModeFromRaw(mode);
  if (!parsed) throw EnginePolicyError(EnginePolicyError::invalidMode);
  std::string sourceURL = EnginePolicy::validateMediaURL(url);
  std::string id = makeJobId();
  std::shared_ptr<VideoJob> job;
  {
    // Counting and inserting under one hold of mu_ keeps two submissions
    // from both taking the last place.
    MutexLock lock(&mu_);
    if (stopping_) throw EngineError(std::string(kErrorDomain), 0, std::string(kCannotStart));
    int active = 0;
    for (const auto& [_, other] : jobs_) {
      if (isActive(other->status())) ++active;
    }
    if (active >= kQueueLimit) throw EnginePolicyError(EnginePolicyError::queueFull);
    // Creation times follow admission order, also within one millisecond
    // and across a restart, so the listing can order queued jobs by them.
    lastCreated_ = std::max(currentUTCTime(), lastCreated_ + std::chrono::milliseconds(1));
    job = std::make_shared<VideoJob>(std::move(id), std::move(sourceURL), *parsed, lastCreated_,
                                     changes_);
    jobs_.emplace(job->id(), job);
    registryChanged();
  }
  std::weak_ptr<VideoJobManager> weakManager = weak_from_this();
  std::weak_ptr<VideoJob> weakJob = job;
  try {
    queue_.async([weakManager, weakJob] {
      std::shared_ptr<VideoJobManager> manager = weakManager.lock();
      std::shared_ptr<VideoJob> job = weakJob.lock();
      if (!manager || !job) return;
      // After shutdown() a queued job is cancelled and never starts.
      if (!manager->stopping()) manager->pipeline_.run(*job);
      manager->jobEnded();
    });
  } catch (const std::exception&) {
    // No thread for the queue: the job was never started, so it never was.
    MutexLock lock(&mu_);
    jobs_.erase(job->id());
    registryChanged();
    throw EngineError(std::string(kErrorDomain), 0, std::string(kCannotStart));
  }
  // Kept as active, so that a stop of the engine before its ending shows.
  scheduleSave();
  return job->snapshot();
}

void VideoJobManager::registryChanged() { changes_->fetch_add(1, std::memory_order_acq_rel); }

std::shared_ptr<VideoJob> VideoJobManager::find(std::string_view id) {
  MutexLock lock(&mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<VideoJob>> VideoJobManager::allJobs() {
  std::vector<std::shared_ptr<VideoJob>> out;
  MutexLock lock(&mu_);
  out.reserve(jobs_.size());
  for (const auto& [_, job] : jobs_) out.push_back(job);
  return out;
}

// The job's state is copied outside the registry's lock, so a poll never
// holds up a submission, and the copy stays one update of the job.
std::optional<VideoJobSnapshot> VideoJobManager::snapshot(std::string_view id) {
  std::shared_ptr<VideoJob> job = find(id);
  if (!job) return std::nullopt;
  return job->snapshot();
}

std::vector<VideoJobSnapshot> VideoJobManager::list() {
  std::vector<VideoJobSnapshot> out;
  for (const std::shared_ptr<VideoJob>& job : allJobs()) out.push_back(job->snapshot());
  std::sort(out.begin(), out.end(), listedBefore);
  return out;
}

std::shared_ptr<const std::string> VideoJobManager::listJSON() {
  // One build at a time: readers that arrive during it get its result
  // rather than building their own.
  MutexLock lock(&listMu_);
  // Read before the jobs are: a change during the build leaves the count
  // ahead of listBuiltAt_, so the next call builds again.
  const uint64_t now = changes_->load(std::memory_order_acquire);
  if (!listJSON_ || listBuiltAt_ != now) {
    listJSON_ = std::make_shared<const std::string>(toJSONList(list()));
    listBuiltAt_ = now;
  }
  return listJSON_;
}

bool VideoJobManager::cancel(std::string_view id) {
  std::shared_ptr<VideoJob> job = find(id);
  if (!job || !job->cancel()) return false;
  // A queued job has just ended; a running one ends with its pipeline.
  if (job->status() == JobStatus::cancelled) jobEnded();
  return true;
}

std::optional<std::string> VideoJobManager::completedFile(std::string_view id) {
  std::optional<VideoJobSnapshot> job = snapshot(id);
  if (!job || job->status != JobStatus::completed || !job->filename) return std::nullopt;
  // What this engine published: one regular file directly in the download
  // folder, named for its mode, the very file it put there. A history entry
  // naming anything else (a link, a folder, a script, a path, a file put in
  // its place later, or a file it cannot tell, as an entry kept before the
  // engine recorded its files) opens nothing.
  const std::string& name = *job->filename;
  const std::string extension = "." + std::string(rawValue(job->mode));
  if (!job->publishedFile || name.find('/') != std::string::npos ||
      name.size() <= extension.size() || !name.ends_with(extension) || name.starts_with(".")) {
    return std::nullopt;
  }
  try {
    if (OpenFolder::open(downloads_).regularFileIdentity(name) != job->publishedFile) {
      return std::nullopt;
    }
  } catch (const EngineError&) {
    return std::nullopt;
  }
  return revealTarget(downloads_, name);
}

bool VideoJobManager::reveal(std::string_view id) {
  std::optional<std::string> file = completedFile(id);
  if (!file) return false;
  return revealInFileManager(*file, desktop_) || fileExists(*file);
}

bool VideoJobManager::open(std::string_view id) {
  std::optional<std::string> file = completedFile(id);
  if (!file) return false;
  return openWithDefaultApplication(*file, desktop_) || fileExists(*file);
}

size_t VideoJobManager::clearFinished() {
  std::vector<std::string> ended;
  for (const std::shared_ptr<VideoJob>& job : allJobs()) {
    if (!isActive(job->status())) ended.push_back(job->id());
  }
  if (ended.empty()) return 0;
  {
    // An ending is final, so what was read outside the lock still holds.
    MutexLock lock(&mu_);
    for (const std::string& id : ended) jobs_.erase(id);
    registryChanged();
  }
  scheduleSave();
  return ended.size();
}

void VideoJobManager::jobEnded() {
  forgetOldEndings();
  scheduleSave();
}

void VideoJobManager::forgetOldEndings() {
  std::vector<VideoJobSnapshot> endings;
  for (const std::shared_ptr<VideoJob>& job : allJobs()) {
    VideoJobSnapshot s = job->snapshot();
    if (!isActive(s.status)) endings.push_back(std::move(s));
  }
  std::sort(endings.begin(), endings.end(), listedBefore);
  size_t kept = 0;
  size_t bytes = 0;
  for (; kept < endings.size() && kept < kEndingsKept; ++kept) {
    // Counted as the list and the history write it: the object and a comma.
    bytes += endings[kept].toJSON().size() + 1;
    if (bytes > kEndingsBytes) break;
  }
  if (kept == endings.size()) return;
  MutexLock lock(&mu_);
  for (size_t i = kept; i < endings.size(); ++i) jobs_.erase(endings[i].id);
  registryChanged();
}

void VideoJobManager::scheduleSave() {
  std::weak_ptr<VideoJobManager> weakManager = weak_from_this();
  // Without an owner (no std::make_shared) a queued save could never run.
  if (!history_ || weakManager.expired()) return;
  {
    MutexLock lock(&mu_);
    if (savePending_) return;
    savePending_ = true;
  }
  try {
    historyQueue_.async([weakManager] {
      if (std::shared_ptr<VideoJobManager> manager = weakManager.lock()) manager->save();
    });
  } catch (const std::exception&) {
    // No thread for the saves: the next change tries again.
    MutexLock lock(&mu_);
    savePending_ = false;
  }
}

void VideoJobManager::save() {
  MutexLock turn(&saveMu_);
  {
    // Cleared before the state is read: a change after this point queues
    // a save of its own.
    MutexLock lock(&mu_);
    savePending_ = false;
  }
  try {
    history_->save(list());
  } catch (const std::exception&) {
    // The jobs stay in memory; the next change tries again.
  }
}

void VideoJobManager::removeLeftoverStagingFolders() { removeUnheldStagingFolders(downloads_); }

bool VideoJobManager::stopping() const {
  MutexLock lock(&mu_);
  return stopping_;
}

void VideoJobManager::pause(std::chrono::seconds length) {
  const auto deadline = std::chrono::steady_clock::now() + length;
  MutexLock lock(&mu_);
  while (!stopping_) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return;
    stopped_.waitFor(left);
  }
}

bool VideoJobManager::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<VideoJob>> stopped;  // the jobs this stop ends
  {
    // Every job is cancelled before a pause can end, so the pipeline that
    // wakes finds its job cancelled rather than starting another attempt.
    // A cancel only signals, so the lock is not held across any wait.
    MutexLock lock(&mu_);
    stopping_ = true;
    for (const auto& [_, job] : jobs_) {
      if (job->cancel()) stopped.push_back(job);
    }
    stopped_.signalAll();
  }
  bool idle = queue_.waitIdle(grace);
  if (!idle) {
    for (const auto& job : stopped) job->killProcess();
    idle = queue_.waitIdle(grace);
  }
  // Nobody cancelled these: they are shown as a stopped engine leaves them,
  // as after a kill. One that completed meanwhile stays completed.
  for (const auto& job : stopped) {
    if (job->status() == JobStatus::cancelled) {
      job->end(JobEnding::failed(std::string(kInterrupted)));
    }
  }
  // The process ends soon after: the endings must be on disk by then, not
  // in a save still queued.
  jobEnded();
  historyQueue_.waitIdle(kFinalSaveLimit);
  return idle;
}

}  // namespace zarnel
