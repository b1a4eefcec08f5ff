#include "core/jobs/job_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/jobs/download_runner.h"
#include "core/jobs/failure_classification.h"
#include "core/jobs/failure_detail.h"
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

// What a failure's words say beyond the message: their telling line,
// cleaned and free of the proxy's credentials, and whether a newer
// downloader may help, judged on that line as the person sees it (the
// probe's warnings before it say nothing of the failure).
FailureReason reasonFrom(std::string_view words, const std::vector<std::string>& secrets) {
  std::optional<std::string> detail = failureDetail(words, secrets);
  const bool updateMayHelp = detail && newerYtDlpMayFix(*detail);
  return FailureReason{std::move(detail), updateMayHelp};
}

// A cancelled tool fails too: its failure then ends the job "cancelled".
JobEnding endingFromError(std::string_view error, bool retried,
                          const std::vector<std::string>& secrets) {
  return JobEnding::failedUnlessCancelled(userFacingError(error, retried),
                                          reasonFrom(error, secrets));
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

// The downloader's words then only tell of the proxy's refusal, which no
// update changes.
JobEnding localAddressEnding(std::string_view words, const std::vector<std::string>& secrets) {
  return JobEnding::failed(
      std::string(EnginePolicyError::message(EnginePolicyError::unsupportedAddress)),
      FailureReason{failureDetail(words, secrets), false});
}

// What one attempt left.
struct Attempt {
  DownloadResult download;           // its last downloader run
  VideoMode mode = VideoMode::mp4;   // the mode of that run
  bool checked = false;              // the file reported passed the check
  std::optional<std::string> place;  // where that file lies in the staging folder
  std::optional<std::string> error;  // the text of an error that stopped the attempt

  // The tool's own words on why the attempt failed: the error's text, else
  // the downloader's error line, else its last line.
  std::string_view words() const {
    if (error) return *error;
    return download.errorLine.empty() ? download.error : download.errorLine;
  }
};

// What every attempt of a job works with.
struct JobWork {
  VideoJob& job;
  const StagingFolder& staging;
  ToolRunner& runner;
  const DownloadSettings tools;
};

// The cancel checkpoint: the ending of a job cancelled by now, else nothing.
// A file an attempt already checked still goes where the person expects it;
// nothing unchecked ever leaves the staging folder.
std::optional<JobEnding> stopIfCancelled(const VideoJob& job, const StagingFolder& staging,
                                         const Attempt* finished = nullptr) {
  if (!job.isCancelled()) return std::nullopt;
  if (finished && finished->checked && finished->place) {
    try {
      staging.publish(*finished->place);
    } catch (const std::exception&) {
    }
  }
  return JobEnding::cancelled();
}

// A file is checked once: the result decides both the fallback and the
// ending. Inside the staging folder only a regular file is checked: a link
// there could name anything.
bool checkFile(const JobWork& work, const DownloadResult& result, VideoMode mode) {
  if (!finished(result)) return false;
  std::optional<std::string> place = work.staging.placeOf(*result.outputPath);
  if (place && !work.staging.holdsRegularFile(*place)) return false;
  work.job.enterStage(JobStage::verify);
  return hasValidMedia(*result.outputPath, mode, work.tools.ffmpeg, work.runner);
}

// Probes afresh, downloads from what that probe saved, falls back to audio
// when the video file has no video stream, and checks the file once.
Attempt runAttempt(const JobWork& work, int number) {
  VideoJob& job = work.job;
  const DownloadSettings& tools = work.tools;
  job.startAttempt();
  const TemporaryFile document(
      temporaryFilePath(tools.temporaryDirectory, job.id(), "-metadata.json"));
  Attempt a;
  try {
    nlohmann::json metadata =
        readMetadata(job, work.runner, tools.ytDlp, tools.temporaryDirectory, document.path(),
                     tools.ytDlpOptions, tools.optionsFile);
    const VideoMode requested = job.requestedMode();
    a.mode = EnginePolicy::effectiveMode(rawValue(requested), hasVideoTrack(metadata));
    std::optional<std::string> notice;
    if (requested == VideoMode::mp4 && a.mode == VideoMode::mp3) {
      notice = std::string(kAudioOnlyMessage);
    }
    job.probed(metadataTitle(metadata), a.mode, std::move(notice));

    a.download = download(job, a.mode, number, document.path(), tools, work.runner);
    a.checked = checkFile(work, a.download, a.mode);
    if (finished(a.download) && !a.checked && a.mode == VideoMode::mp4) {
      // The downloader only ever writes inside the staging folder; a path
      // elsewhere is not the engine's to delete.
      if (std::optional<std::string> place = work.staging.placeOf(*a.download.outputPath)) {
        work.staging.removeQuietly(*place);
      }
      a.mode = VideoMode::mp3;
      job.fallBack(a.mode, std::string(kNoVideoTrackMessage));
      a.download = download(job, a.mode, number, document.path(), tools, work.runner);
      a.checked = checkFile(work, a.download, a.mode);
    }
  } catch (const std::exception& e) {
    // EngineError in practice; anything else must not escape the queue.
    a.error = e.what();
    return a;
  }
  if (finished(a.download)) a.place = work.staging.placeOf(*a.download.outputPath);
  return a;
}

// The ending of an attempt whose file passed its check.
JobEnding publish(const StagingFolder& staging, const Attempt& checked, bool retried,
                  const std::vector<std::string>& secrets) {
  if (!checked.place) return JobEnding::failed(std::string(kOutputOutsideFolder));
  try {
    return JobEnding::completed(staging.publish(*checked.place), checked.mode);
  } catch (const std::exception& e) {
    return endingFromError(e.what(), retried, secrets);
  }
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
  // What the downloader is told and must never be shown.
  const std::vector<std::string> secrets =
      settings_.proxy ? addressSecrets(settings_.proxy->proxyURL(job.id()))
                      : std::vector<std::string>{};
  std::optional<StagingFolder> staging;
  try {
    createFolders(settings_.downloads);
    staging.emplace(settings_.downloads, job.id());
  } catch (const EngineError& e) {
    return endingFromError(e.what(), false, secrets);
  }
  if (std::optional<JobEnding> stop = stopIfCancelled(job, *staging)) return *stop;

  // The job's id names its requests to the proxy, which records refusals
  // under it. The credentials go in a file of this user's only: with them,
  // anyone could use the proxy.
  std::optional<TemporaryFile> options;
  if (settings_.proxy) {
    options.emplace(temporaryFilePath(settings_.temporaryDirectory, job.id(), "-options.conf"));
    try {
      writeAll(createFreshFile(options->path()).get(),
               EnginePolicy::downloaderOptionsFile(settings_.proxy->proxyURL(job.id())));
    } catch (const std::exception& e) {
      // EngineError, or an address the options file cannot hold.
      return endingFromError(e.what(), false, secrets);
    }
  }
  const JobWork work{job, *staging, *runner_,
                     DownloadSettings{ytDlp.path, settings_.ffmpeg, staging->path(),
                                      settings_.temporaryDirectory, ytDlp.options,
                                      options ? options->path() : ""}};
  for (int number = 1;; ++number) {
    const Attempt attempt = runAttempt(work, number);
    // Only a job that made another attempt may say it retried.
    const bool retried = number > 1;
    if (std::optional<JobEnding> stop = stopIfCancelled(job, *staging, &attempt)) return *stop;
    if (attempt.checked) return publish(*staging, attempt, retried, secrets);
    if (settings_.proxy && settings_.proxy->refusedFor(job.id())) {
      return localAddressEnding(attempt.words(), secrets);
    }
    if (attempt.error) return endingFromError(*attempt.error, retried, secrets);
    if (number == kMaxAttempts || !isRetryable(attempt.words())) {
      return JobEnding::failed(userFacingError(attempt.words(), retried),
                               reasonFrom(attempt.words(), secrets));
    }
    pause_(std::chrono::seconds(number));
    if (std::optional<JobEnding> stop = stopIfCancelled(job, *staging)) return *stop;
  }
}

}  // namespace zarnel
