#include "core/jobs/video_job_manager.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <thread>
#include <utility>

#include "core/platform/desktop_reveal.h"
#include "core/policy/engine_policy.h"
#include "core/platform/error.h"
#include "core/policy/engine_policy_error.h"

namespace zarnel {
namespace {

constexpr std::string_view kCannotStart = "本机视频引擎暂时无法开始下载，请稍后再试。";

void fillRandom(unsigned char* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Kernels without getrandom: random_device reads the same pool.
      std::random_device device;
      for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(device());
    }
  }
}

// A random (version 4) UUID in canonical lower-case form.
std::string makeJobId() {
  unsigned char bytes[16];
  fillRandom(bytes, sizeof(bytes));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  return id;
}

std::string defaultTemporaryDirectory() {
  const char* tmp = ::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

}  // namespace

VideoJobManager::VideoJobManager(std::string ytDlp, std::string ffmpeg, std::string downloads,
                                 Options options)
    : downloads_(downloads),
      pipeline_(
          PipelineSettings{std::move(ytDlp), std::move(ffmpeg), std::move(downloads),
                           options.temporaryDirectory.empty()
                               ? defaultTemporaryDirectory()
                               : std::move(options.temporaryDirectory),
                           std::move(options.chooseYtDlp)},
          options.runner ? std::move(options.runner) : std::make_shared<SubprocessToolRunner>(),
          options.sleep ? std::move(options.sleep)
                        : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); }) {}

VideoJobManager::~VideoJobManager() = default;

bool VideoJobManager::toolsReady() const { return pipeline_.toolsReady(); }

VideoJobSnapshot VideoJobManager::enqueue(std::string_view url, std::string_view mode) {
  std::optional<VideoMode> parsed = videoModeFromRaw(mode);
  if (!parsed) throw EnginePolicyError(EnginePolicyError::invalidMode);
  std::string sourceURL = EnginePolicy::validateMediaURL(url);
  auto job = std::make_shared<VideoJob>(makeJobId(), std::move(sourceURL), *parsed);
  {
    // Counting and inserting under one hold of mu_ keeps two submissions
    // from both taking the last place.
    MutexLock lock(&mu_);
    int active = 0;
    for (const auto& [_, other] : jobs_) {
      if (isActive(other->status())) ++active;
    }
    if (active >= kQueueLimit) throw EnginePolicyError(EnginePolicyError::queueFull);
    jobs_.emplace(job->id(), job);
  }
  std::weak_ptr<VideoJobManager> weakManager = weak_from_this();
  std::weak_ptr<VideoJob> weakJob = job;
  try {
    queue_.async([weakManager, weakJob] {
      std::shared_ptr<VideoJobManager> manager = weakManager.lock();
      std::shared_ptr<VideoJob> job = weakJob.lock();
      if (manager && job) manager->pipeline_.run(*job);
    });
  } catch (const std::exception&) {
    // No thread for the queue: the job was never started, so it never was.
    MutexLock lock(&mu_);
    jobs_.erase(job->id());
    throw EngineError(std::string(kErrorDomain), 0, std::string(kCannotStart));
  }
  return job->snapshot();
}

std::shared_ptr<VideoJob> VideoJobManager::find(std::string_view id) {
  MutexLock lock(&mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// The job's state is copied outside the registry's lock, so a poll never
// holds up a submission, and the copy stays one update of the job.
std::optional<VideoJobSnapshot> VideoJobManager::snapshot(std::string_view id) {
  std::shared_ptr<VideoJob> job = find(id);
  if (!job) return std::nullopt;
  return job->snapshot();
}

bool VideoJobManager::cancel(std::string_view id) {
  std::shared_ptr<VideoJob> job = find(id);
  return job && job->cancel();
}

bool VideoJobManager::reveal(std::string_view id) {
  std::optional<VideoJobSnapshot> job = snapshot(id);
  if (!job || job->status != JobStatus::completed || !job->filename) return false;
  std::optional<std::string> target = revealTarget(downloads_, *job->filename);
  if (!target) return false;
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) return false;
  if (revealInFileManager(*target)) return true;
  return ::stat(target->c_str(), &st) == 0;
}

}  // namespace zarnel
