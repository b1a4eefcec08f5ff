#include "core/jobs/metadata_probe.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include "core/jobs/job_files.h"
#include "core/platform/error.h"
#include "core/platform/safe_files.h"
#include "core/platform/unique_fd.h"
#include "core/policy/engine_policy.h"
#include "core/policy/engine_policy_error.h"
#include "core/policy/unicode_text.h"

namespace zarnel {

namespace {

// The reason a failed probe gives is at the end of its error output, and
// only the end is kept: a tool may print without bound.
constexpr size_t kErrorTextLimit = 64 * 1024;

// The last kErrorTextLimit bytes of the error output, from a character
// boundary on, invalid UTF-8 replaced; empty when it cannot be read. A
// stray byte (a title's, say) must not cost the reason.
std::string lastErrorOutput(const std::string& path) {
  std::string text = readRegularFileTail(path, kErrorTextLimit).value_or("");
  if (text.size() == kErrorTextLimit) {
    size_t start = 0;
    while (start < 3 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      ++start;
    }
    text.erase(0, start);
  }
  return replaceInvalidUTF8(text);
}

}  // namespace

nlohmann::json readMetadata(VideoJob& job, ToolRunner& runner, const std::string& ytDlp,
                            const std::string& temporaryDirectory,
                            const std::string& documentPath,
                            const std::vector<std::string>& ytDlpOptions,
                            const std::string& optionsFile) {
  const std::string errorPath =
      temporaryFilePath(temporaryDirectory, job.id(), "-metadata.stderr");
  UniqueFD errorFile = createFreshFile(errorPath);

  std::vector<std::string> arguments = ytDlpOptions;
  std::vector<std::string> own = EnginePolicy::probeArguments(job.sourceURL(), optionsFile);
  arguments.insert(arguments.end(), own.begin(), own.end());
  std::shared_ptr<ChildProcess> child;
  try {
    child = runner.start(toolCommand(ytDlp, std::move(arguments), OutputTarget::pipe(),
                                     OutputTarget::file(errorFile.get())),
                         ToolRunner::Reach::kThroughProxy);
  } catch (...) {
    errorFile.reset();
    removeFileQuietly(errorPath);
    throw;
  }

  std::string output;
  int status;
  {
    ProcessRegistration registration(job, child);
    std::string buffer(65536, '\0');
    bool oversized = false;
    for (;;) {
      ssize_t n = child->read(buffer.data(), buffer.size());
      if (n <= 0) break;  // end of stream, or a broken pipe that ends it
      if (output.size() + static_cast<size_t>(n) > kProbeOutputLimit) {
        oversized = true;
        break;
      }
      output.append(buffer.data(), static_cast<size_t>(n));
    }
    if (oversized) {
      // Ended and reaped here, so no zombie and no writer outlive the probe.
      child->terminateAndWait(std::chrono::seconds(5));
      errorFile.reset();
      removeFileQuietly(errorPath);
      throw EnginePolicyError(EnginePolicyError::invalidURL);
    }
    status = child->wait();
  }
  errorFile.reset();
  std::string errorText = lastErrorOutput(errorPath);
  removeFileQuietly(errorPath);

  if (status == 0) {
    nlohmann::json metadata = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (metadata.is_object()) {
      writeAll(createFreshFile(documentPath).get(), output);
      return metadata;
    }
  }
  throw EngineError(std::string(kErrorDomain), 1, std::move(errorText));
}

namespace {

// A format may carry video when its "vcodec" is a text other than "" and
// "none" (in any case), or absent or null: that is how the downloader
// reports a codec it does not know. A "vcodec" of another type says nothing.
bool mayCarryVideo(const nlohmann::json& format) {
  auto vcodec = format.find("vcodec");
  // An unknown codec may well be video; the check after the download
  // decodes a frame and falls back to audio when there is none.
  if (vcodec == format.end() || vcodec->is_null()) return true;
  if (!vcodec->is_string()) return false;
  const std::string& text = vcodec->get_ref<const std::string&>();
  return !text.empty() && unicodeLowercase(text) != "none";
}

}  // namespace

bool hasVideoTrack(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return false;
  auto formats = metadata.find("formats");
  // A direct link to one file of a type the downloader does not recognise
  // comes without a list: the document describes its one format itself.
  if (formats == metadata.end()) return mayCarryVideo(metadata);
  if (!formats->is_array()) return false;
  for (const nlohmann::json& format : *formats) {
    if (!format.is_object()) return false;
  }
  for (const nlohmann::json& format : *formats) {
    if (mayCarryVideo(format)) return true;
  }
  return false;
}

}  // namespace zarnel
