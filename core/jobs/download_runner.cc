#include "core/jobs/download_runner.h"

#include <memory>
#include <vector>

#include "core/jobs/failure_detail.h"
#include "core/jobs/job_files.h"
#include "core/jobs/output_lines.h"
#include "core/jobs/progress_line.h"
#include "core/platform/safe_files.h"
#include "core/policy/engine_policy.h"
#include "core/policy/unicode_text.h"

namespace zarnel {
namespace {

// The report holds file paths; its last line is the one that counts.
constexpr size_t kReportLimit = 64 * 1024;

}  // namespace

void updateProgress(std::string_view line, VideoJob& job) {
  if (std::optional<DownloadProgress> report = downloadProgressFromLine(line)) {
    job.downloadProgress(*report);
  } else if (std::optional<JobStage> stage = stageFromLine(line)) {
    job.enterStage(*stage);
  }
}

DownloadResult download(VideoJob& job, VideoMode mode, int attempts,
                        const std::string& metadataFile, const DownloadSettings& settings,
                        ToolRunner& runner) {
  std::string suffix = "-";
  suffix.append(std::to_string(attempts)).append("-").append(rawValue(mode)).append(".txt");
  const std::string reportPath = temporaryFilePath(settings.temporaryDirectory, job.id(), suffix);
  removeFileQuietly(reportPath);

  std::vector<std::string> arguments = settings.ytDlpOptions;
  std::vector<std::string> own =
      EnginePolicy::downloadArguments(metadataFile, mode, mode == VideoMode::mp4,
                                      settings.outputDirectory, reportPath, settings.ffmpeg,
                                      settings.optionsFile);
  arguments.insert(arguments.end(), own.begin(), own.end());
  std::shared_ptr<ChildProcess> child = runner.start(toolCommand(settings.ytDlp, std::move(arguments),
                                                              OutputTarget::pipe(),
                                                              OutputTarget::sameAsStdout()),
                                                     ToolRunner::Reach::kThroughProxy);

  DownloadResult result;
  {
    ProcessRegistration registration(job, child);
    auto onLine = [&](std::string_view line) {
      if (line.empty()) return;
      if (isValidUTF8(line)) {
        updateProgress(line, job);
        result.error.assign(line);
      } else {
        // A stray byte must not cost the reason.
        result.error = replaceInvalidUTF8(line);
      }
      if (isToolErrorLine(result.error)) result.errorLine = result.error;
    };
    LineSplitter lines;
    std::string buffer(65536, '\0');
    for (;;) {
      ssize_t n = child->read(buffer.data(), buffer.size());
      if (n <= 0) break;
      lines.append(std::string_view(buffer.data(), static_cast<size_t>(n)), onLine);
    }
    std::string rest = lines.takeRemainder();
    if (!rest.empty()) onLine(rest);
    result.status = child->wait();
  }

  if (std::optional<std::string> report = readRegularFileTail(reportPath, kReportLimit);
      report && isValidUTF8(*report)) {
    std::vector<std::string_view> reported = splitNonEmptyLines(*report);
    if (!reported.empty()) result.outputPath.emplace(reported.back());
  }
  removeFileQuietly(reportPath);
  return result;
}

}  // namespace zarnel
