#include "core/jobs/job_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/jobs/download_runner.h"
#include "core/jobs/failure_classification.h"
#include "core/jobs/job_files.h"
#include "core/jobs/metadata_probe.h"
#include "core/jobs/output_verifier.h"
#include "core/platform/error.h"
#include "core/platform/safe_files.h"
#include "core/policy/engine_policy.h"
#include "core/policy/engine_policy_error.h"
#include "core/policy/unicode_text.h"

namespace zarnel {
namespace {

constexpr int kMaxAttempts = 3;
constexpr std::string_view kToolsMissing = "本机 yt-dlp 或 FFmpeg 缺失，请重新安装视频引擎。";
constexpr std::string_view kOutputOutsideFolder = "下载输出路径校验失败。";
constexpr std::string_view kFallbackTitle = "视频下载";
constexpr std::string_view kAudioOnlyMessage = "仅检测到音频，已自动按 MP3 下载。";
constexpr std::string_view kNoVideoTrackMessage = "输出中未发现视频轨，已自动改为 MP3。";

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

void createFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw errnoError("无法创建下载文件夹", ec.value());
}

JobEnding endingFromError(const std::exception& error) {
  return JobEnding::failedUnlessCancelled(userFacingError(error.what()));
}

// A site's title is kept at most this long (in characters): it is copied
// into every answer about the job.
constexpr size_t kTitleLimit = 1000;

std::string metadataTitle(const nlohmann::json& metadata) {
  auto title = metadata.find("title");
  if (title == metadata.end() || !title->is_string()) return std::string(kFallbackTitle);
  std::string_view trimmed = trimUnicodeWhitespace(title->get_ref<const std::string&>());
  if (trimmed.empty()) return std::string(kFallbackTitle);
  return truncateCharacters(trimmed, kTitleLimit, "…");
}

bool finished(const DownloadResult& result) {
  return result.status == 0 && result.outputPath.has_value();
}

}  // namespace

JobPipeline::JobPipeline(PipelineSettings settings, std::shared_ptr<ToolRunner> runner,
                         Pause pause)
    : settings_(std::move(settings)), runner_(std::move(runner)), pause_(std::move(pause)) {}

YtDlpTool JobPipeline::chooseYtDlp() const {
  return settings_.chooseYtDlp ? settings_.chooseYtDlp() : YtDlpTool{settings_.ytDlp};
}

bool JobPipeline::toolsReady() const { return toolsReady(chooseYtDlp()); }

bool JobPipeline::toolsReady(const YtDlpTool& ytDlp) const {
  return isExecutableFile(ytDlp.path) && isExecutableFile(settings_.ffmpeg);
}

void JobPipeline::run(VideoJob& job) const {
  // Chosen once: the probe and every download of this job run the same copy.
  const YtDlpTool ytDlp = chooseYtDlp();
  // Before any cancellation check: a job cancelled while queued also learns
  // that the engine cannot run.
  if (!toolsReady(ytDlp)) {
    job.end(JobEnding::failed(std::string(kToolsMissing)));
    return;
  }
  const JobEnding ending = runAttempts(job, ytDlp);
  if (settings_.proxy) settings_.proxy->release(job.id());
  job.end(ending);
}

// Returns the ending to write; the staging folder, with any partial file in
// it, is gone by the time it returns, so a reader who sees the ending never
// finds the job's work files still about.
JobEnding JobPipeline::runAttempts(VideoJob& job, const YtDlpTool& ytDlp) const {
  std::optional<StagingFolder> staging;
  try {
    createFolders(settings_.downloads);
    staging.emplace(settings_.downloads, job.id());
  } catch (const EngineError& e) {
    return endingFromError(e);
  }
  if (job.isCancelled()) return JobEnding::cancelled();

  // The job's id names its requests to the proxy, which records refusals
  // under it. The credentials go in a file of this user's only: with them,
  // anyone could use the proxy.
  std::optional<TemporaryFile> options;
  if (settings_.proxy) {
    options.emplace(temporaryFilePath(settings_.temporaryDirectory, job.id(), "-options.conf"));
    try {
      writeAll(createFreshFile(options->path()).get(),
               EnginePolicy::downloaderOptionsFile(settings_.proxy->proxyURL(job.id())));
    } catch (const EngineError& e) {
      return endingFromError(e);
    }
  }
  const std::string optionsFile = options ? options->path() : "";
  auto refused = [&] { return settings_.proxy && settings_.proxy->refusedFor(job.id()); };
  const JobEnding localAddress = JobEnding::failed(
      std::string(EnginePolicyError::message(EnginePolicyError::unsupportedAddress)));
  const DownloadSettings downloadSettings{ytDlp.path,         settings_.ffmpeg,
                                          staging->path(),    settings_.temporaryDirectory,
                                          ytDlp.options,      optionsFile};
  // A file is checked once: the result decides both the fallback and the
  // ending. Inside the staging folder only a regular file is checked: a link
  // there could name anything.
  auto check = [&](const DownloadResult& result, VideoMode mode) {
    if (!finished(result)) return false;
    std::optional<std::string> place = staging->placeOf(*result.outputPath);
    if (place && !staging->holdsRegularFile(*place)) return false;
    job.enterStage(JobStage::verify);
    return hasValidMedia(*result.outputPath, mode, settings_.ffmpeg, *runner_);
  };
  const VideoMode requested = job.requestedMode();
  for (int attempt = 1;; ++attempt) {
    job.startAttempt();
    // Each attempt probes afresh; its downloads read what that probe saved.
    const TemporaryFile document(
        temporaryFilePath(settings_.temporaryDirectory, job.id(), "-metadata.json"));
    DownloadResult result;
    VideoMode mode;
    bool verified = false;
    try {
      nlohmann::json metadata = readMetadata(job, *runner_, ytDlp.path,
                                             settings_.temporaryDirectory, document.path(),
                                             ytDlp.options, optionsFile);
      mode = EnginePolicy::effectiveMode(rawValue(requested), hasVideoTrack(metadata));
      std::optional<std::string> notice;
      if (requested == VideoMode::mp4 && mode == VideoMode::mp3) {
        notice = std::string(kAudioOnlyMessage);
      }
      job.probed(metadataTitle(metadata), mode, std::move(notice));

      result = download(job, mode, attempt, document.path(), downloadSettings, *runner_);
      verified = check(result, mode);
      if (finished(result) && !verified && mode == VideoMode::mp4) {
        // The downloader only ever writes inside the staging folder; a path
        // elsewhere is not the engine's to delete.
        if (std::optional<std::string> place = staging->placeOf(*result.outputPath)) {
          staging->removeQuietly(*place);
        }
        mode = VideoMode::mp3;
        job.fallBack(mode, std::string(kNoVideoTrackMessage));
        result = download(job, mode, attempt, document.path(), downloadSettings, *runner_);
        verified = check(result, mode);
      }
    } catch (const std::exception& e) {
      // EngineError in practice; anything else must not escape the queue.
      if (refused() && !job.isCancelled()) return localAddress;
      return endingFromError(e);
    }

    const std::optional<std::string> place =
        finished(result) ? staging->placeOf(*result.outputPath) : std::nullopt;
    if (job.isCancelled()) {
      // A checked file already finished goes where the person expects it;
      // nothing unchecked ever leaves the staging folder.
      if (verified && place) {
        try {
          staging->publish(*place);
        } catch (const std::exception&) {
        }
      }
      return JobEnding::cancelled();
    }

    if (verified) {
      if (!place) return JobEnding::failed(std::string(kOutputOutsideFolder));
      try {
        return JobEnding::completed(staging->publish(*place), mode);
      } catch (const std::exception& e) {
        return endingFromError(e);
      }
    }

    if (refused()) return localAddress;
    if (attempt < kMaxAttempts && isRetryable(result.error)) {
      pause_(std::chrono::seconds(attempt));
      if (job.isCancelled()) return JobEnding::cancelled();
      continue;
    }
    return JobEnding::failed(userFacingError(result.error));
  }
}

}  // namespace zarnel
