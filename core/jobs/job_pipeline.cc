// The pipeline of one job: tool check, up to three attempts of probe,
// download, audio fallback and verification, and one final update.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/jobs/download_runner.h"
#include "core/jobs/failure_classification.h"
#include "core/jobs/job_files.h"
#include "core/jobs/metadata_probe.h"
#include "core/jobs/output_verifier.h"
#include "core/jobs/video_job_manager.h"
#include "core/platform/error.h"
#include "core/policy/engine_policy.h"
#include "core/policy/unicode_text.h"

namespace zarnel {
namespace {

constexpr int kMaxAttempts = 3;
constexpr std::string_view kToolsMissing = "本机 yt-dlp 或 FFmpeg 缺失，请重新安装视频引擎。";
constexpr std::string_view kOutputOutsideFolder = "下载输出路径校验失败。";
constexpr std::string_view kFallbackTitle = "视频下载";
constexpr std::string_view kAudioOnlyMessage = "仅检测到音频，已自动按 MP3 下载。";
constexpr std::string_view kNoVideoTrackMessage = "输出中未发现视频轨，已自动改为 MP3。";

void endFailed(VideoJob& job, std::string error) EXCLUDES(job.lock) {
  MutexLock l(&job.lock);
  job.value.status = std::string(JobStatus::failed);
  job.value.error = std::move(error);
}

void endCancelled(VideoJob& job) EXCLUDES(job.lock) {
  MutexLock l(&job.lock);
  job.value.status = std::string(JobStatus::cancelled);
}

// Ending for a thrown error: cancelled when flagged, else failed with the
// classified description.
void endWithError(VideoJob& job, const std::exception& error) EXCLUDES(job.lock) {
  MutexLock l(&job.lock);
  if (job.cancelled) {
    job.value.status = std::string(JobStatus::cancelled);
  } else {
    job.value.status = std::string(JobStatus::failed);
    job.value.error = userFacingError(error.what());
  }
}

void createFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw errnoError("无法创建下载文件夹", ec.value());
}

std::optional<std::string> metadataTitle(const nlohmann::json& metadata) {
  auto title = metadata.find("title");
  if (title == metadata.end() || !title->is_string()) return std::nullopt;
  std::string_view trimmed = trimUnicodeWhitespace(title->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Moves a file the downloader finished in the staging folder into the
// download folder (same relative place), never over an existing file.
std::string publish(const std::string& output, const std::string& staging,
                    const std::string& downloads) {
  std::string standardized = standardizePath(output);
  std::string stagingPrefix = standardizePath(staging) + "/";
  std::string relative = standardized.substr(stagingPrefix.size());
  std::string folder = downloads;
  if (size_t slash = relative.rfind('/'); slash != std::string::npos) {
    folder += "/" + relative.substr(0, slash);
    createFolders(folder);
  }
  return moveWithoutReplacing(standardized, folder);
}

}  // namespace

void VideoJobManager::pause(std::chrono::seconds duration) const {
  if (sleep_) {
    sleep_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void VideoJobManager::process(const std::shared_ptr<VideoJob>& jobPointer) {
  VideoJob& job = *jobPointer;
  if (!toolsReady()) {
    endFailed(job, std::string(kToolsMissing));
    return;
  }

  std::string id;
  VideoMode requestedMode;
  {
    MutexLock l(&job.lock);
    id = job.value.id;
    requestedMode = job.value.requestedMode;
  }

  std::optional<StagingFolder> staging;
  try {
    createFolders(downloads_);
    staging.emplace(downloads_, id);
  } catch (const EngineError& e) {
    endWithError(job, e);
    return;
  }
  if (job.isCancelled()) {
    endCancelled(job);
    return;
  }

  const DownloadSettings settings{ytDlp_, ffmpeg_, staging->path(), temporaryDirectory_};
  for (int attempt = 1;; ++attempt) {
    {
      MutexLock l(&job.lock);
      job.value.status = std::string(JobStatus::analyzing);
      job.value.progress = 0;
      job.value.error.reset();
    }

    DownloadResult result;
    VideoMode mode;
    try {
      nlohmann::json metadata = readMetadata(job, ytDlp_, temporaryDirectory_);
      bool hasVideo = hasVideoTrack(metadata);
      mode = requestedMode == VideoMode::mp4 && hasVideo ? VideoMode::mp4 : VideoMode::mp3;
      std::optional<std::string> title = metadataTitle(metadata);
      {
        MutexLock l(&job.lock);
        job.value.title = title ? *title : std::string(kFallbackTitle);
        job.value.mode = mode;
        if (requestedMode == VideoMode::mp4 && mode == VideoMode::mp3) {
          job.value.message = std::string(kAudioOnlyMessage);
        }
        job.value.status = std::string(JobStatus::downloading);
      }

      result = download(job, mode, attempt, settings);
      if (result.status == 0 && result.outputPath &&
          !hasValidMedia(*result.outputPath, mode, ffmpeg_) && mode == VideoMode::mp4) {
        // The downloader only ever writes inside the staging folder; a path
        // elsewhere is not the engine's to delete.
        if (isInsideFolder(*result.outputPath, staging->path())) {
          removeFileQuietly(*result.outputPath);
        }
        mode = VideoMode::mp3;
        {
          MutexLock l(&job.lock);
          job.value.mode = mode;
          job.value.message = std::string(kNoVideoTrackMessage);
          job.value.progress = 0;
        }
        result = download(job, mode, attempt, settings);
      }
    } catch (const std::exception& e) {
      // EngineError in practice; anything else must not escape the queue.
      endWithError(job, e);
      return;
    }

    const bool finished = result.status == 0 && result.outputPath.has_value();
    if (job.isCancelled()) {
      // A file already finished stays: it goes where the person expects it.
      if (finished && isInsideFolder(*result.outputPath, staging->path())) {
        try {
          publish(*result.outputPath, staging->path(), downloads_);
        } catch (const std::exception&) {
        }
      }
      endCancelled(job);
      return;
    }

    if (finished && hasValidMedia(*result.outputPath, mode, ffmpeg_)) {
      if (!isInsideFolder(*result.outputPath, staging->path())) {
        endFailed(job, std::string(kOutputOutsideFolder));
        return;
      }
      std::string finalPath;
      try {
        finalPath = publish(*result.outputPath, staging->path(), downloads_);
      } catch (const std::exception& e) {
        endWithError(job, e);
        return;
      }
      std::string output = standardizePath(finalPath);
      if (!isInsideFolder(output, downloads_)) {
        endFailed(job, std::string(kOutputOutsideFolder));
        return;
      }
      MutexLock l(&job.lock);
      job.value.status = std::string(JobStatus::completed);
      job.value.progress = 100.0;
      job.value.filename = output.substr(output.rfind('/') + 1);
      job.value.mode = mode;
      return;
    }

    if (attempt < kMaxAttempts && isRetryable(result.error)) {
      pause(std::chrono::seconds(attempt));
      if (job.isCancelled()) {
        endCancelled(job);
        return;
      }
      continue;
    }
    endFailed(job, userFacingError(result.error));
    return;
  }
}

}  // namespace zarnel
