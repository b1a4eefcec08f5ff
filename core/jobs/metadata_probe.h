#ifndef ZARNEL_CORE_JOBS_METADATA_PROBE_H_
#define ZARNEL_CORE_JOBS_METADATA_PROBE_H_

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job.h"

namespace zarnel {

// Most bytes of metadata the downloader may print; more is refused.
inline constexpr size_t kProbeOutputLimit = 20971520;

// Runs ytDlp once, through runner, to read the metadata of job's page without
// downloading; ytDlpOptions go before the probe's own arguments, and
// optionsFile, when not empty, is a configuration file the downloader reads
// as well (see EnginePolicy::downloaderOptionsFile).
// Its stderr goes to "zarnel-video-<id>-metadata.stderr" in
// temporaryDirectory, created afresh and always removed again (unless it
// could not be created); of it, the last 64 KiB are read. The child is the job's registered process while it runs.
// Returns the JSON object printed, and saves the document as printed in
// documentPath (replacing what is there) for the download to read instead of
// extracting the page again. Throws EngineError: the opening or
// launch error; EnginePolicyError invalidURL when stdout exceeds
// kProbeOutputLimit (the child is then ended and reaped); otherwise, for a
// non-zero exit or output that is not a JSON object, code 1 with the
// captured stderr text (invalid UTF-8 replaced by U+FFFD) as description. The document is
// saved in a file created afresh.
// Runs on the job queue.
nlohmann::json readMetadata(VideoJob& job, ToolRunner& runner, const std::string& ytDlp,
                            const std::string& temporaryDirectory,
                            const std::string& documentPath,
                            const std::vector<std::string>& ytDlpOptions = {},
                            const std::string& optionsFile = {});

// True when metadata["formats"] is an array of objects holding a format
// that may carry video: a "vcodec" text other than "" and "none" (in any
// case), or a "vcodec" that is absent or null, which is how the downloader
// reports a codec it does not know (a plain link to a video file, a page
// with a <video> tag). Audio formats say "none". A document without
// "formats" (a direct link to a file served with a type that is not
// audio/* or video/*) is judged as its own one format by the same rule.
// Pure.
bool hasVideoTrack(const nlohmann::json& metadata);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_METADATA_PROBE_H_
