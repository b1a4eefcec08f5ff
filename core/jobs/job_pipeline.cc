// The pipeline of one job: tool check, up to three attempts of probe,
// download, audio fallback and verification, and one final update.

#include <exception>
#include <filesystem>
#include <functional>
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
#include "core/platform/file_path.h"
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

// How a run ends. It is decided while the staging folder still exists and
// written only after that folder is gone, so a reader who sees the ending
// never finds the job's work files or child processes still about.
struct Ending {
  enum class Kind {
    kFailed,           // status "failed" with text as the error
    kErrorUnlessCancelled,  // "cancelled" when flagged by then, else kFailed
    kCancelled,
    kCompleted,        // text is the file name
  };
  Kind kind = Kind::kFailed;
  std::string text;
  VideoMode mode = VideoMode::mp4;  // for kCompleted

  static Ending failed(std::string_view error) { return {Kind::kFailed, std::string(error)}; }
  // Classifies a thrown error's description now; whether the job was
  // cancelled is read when the ending is written.
  static Ending fromError(const std::exception& error) {
    return {Kind::kErrorUnlessCancelled, userFacingError(error.what())};
  }
  static Ending cancelled() { return {Kind::kCancelled, {}}; }
  static Ending completed(std::string filename, VideoMode mode) {
    return {Kind::kCompleted, std::move(filename), mode};
  }
};

// The one snapshot update of an ending.
void writeEnding(VideoJob& job, const Ending& ending) EXCLUDES(job.lock) {
  MutexLock l(&job.lock);
  switch (ending.kind) {
    case Ending::Kind::kErrorUnlessCancelled:
      if (job.cancelled) {
        job.value.status = std::string(JobStatus::cancelled);
        return;
      }
      [[fallthrough]];
    case Ending::Kind::kFailed:
      job.value.status = std::string(JobStatus::failed);
      job.value.error = ending.text;
      return;
    case Ending::Kind::kCancelled:
      job.value.status = std::string(JobStatus::cancelled);
      return;
    case Ending::Kind::kCompleted:
      job.value.status = std::string(JobStatus::completed);
      job.value.progress = 100.0;
      job.value.filename = ending.text;
      job.value.mode = ending.mode;
      return;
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

// What a run needs of the manager.
struct PipelineSettings {
  const std::string& ytDlp;
  const std::string& ffmpeg;
  const std::string& downloads;
  const std::string& temporaryDirectory;
  std::function<void(std::chrono::seconds)> pause;
};

// Everything of a run after the tool check: the folders, then up to three
// attempts. Returns the ending to write; the staging folder, with any
// partial file in it, is gone by the time it returns.
Ending runAttempts(VideoJob& job, const PipelineSettings& manager) EXCLUDES(job.lock) {
  std::string id;
  VideoMode requestedMode;
  {
    MutexLock l(&job.lock);
    id = job.value.id;
    requestedMode = job.value.requestedMode;
  }

  std::optional<StagingFolder> staging;
  try {
    createFolders(manager.downloads);
    staging.emplace(manager.downloads, id);
  } catch (const EngineError& e) {
    return Ending::fromError(e);
  }
  if (job.isCancelled()) return Ending::cancelled();

  const DownloadSettings settings{manager.ytDlp, manager.ffmpeg, staging->path(),
                                  manager.temporaryDirectory};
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
      nlohmann::json metadata = readMetadata(job, manager.ytDlp, manager.temporaryDirectory);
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
          !hasValidMedia(*result.outputPath, mode, manager.ffmpeg) && mode == VideoMode::mp4) {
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
      return Ending::fromError(e);
    }

    const bool finished = result.status == 0 && result.outputPath.has_value();
    if (job.isCancelled()) {
      // A file already finished stays: it goes where the person expects it.
      if (finished && isInsideFolder(*result.outputPath, staging->path())) {
        try {
          publish(*result.outputPath, staging->path(), manager.downloads);
        } catch (const std::exception&) {
        }
      }
      return Ending::cancelled();
    }

    if (finished && hasValidMedia(*result.outputPath, mode, manager.ffmpeg)) {
      if (!isInsideFolder(*result.outputPath, staging->path())) {
        return Ending::failed(kOutputOutsideFolder);
      }
      std::string finalPath;
      try {
        finalPath = publish(*result.outputPath, staging->path(), manager.downloads);
      } catch (const std::exception& e) {
        return Ending::fromError(e);
      }
      std::string output = standardizePath(finalPath);
      if (!isInsideFolder(output, manager.downloads)) return Ending::failed(kOutputOutsideFolder);
      return Ending::completed(output.substr(output.rfind('/') + 1), mode);
    }

    if (attempt < kMaxAttempts && isRetryable(result.error)) {
      manager.pause(std::chrono::seconds(attempt));
      if (job.isCancelled()) return Ending::cancelled();
      continue;
    }
    return Ending::failed(userFacingError(result.error));
  }
}

}  // namespace

void VideoJobManager::pause(std::chrono::seconds duration) const {
  if (sleep_) {
    sleep_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void VideoJobManager::process(const std::shared_ptr<VideoJob>& job) {
  if (!toolsReady()) {
    writeEnding(*job, Ending::failed(kToolsMissing));
    return;
  }
  Ending ending = runAttempts(
      *job, {ytDlp_, ffmpeg_, downloads_, temporaryDirectory_,
             [this](std::chrono::seconds duration) { pause(duration); }});
  writeEnding(*job, ending);
}

}  // namespace zarnel
