#ifndef ZARNEL_CORE_POLICY_ENGINE_POLICY_H_
#define ZARNEL_CORE_POLICY_ENGINE_POLICY_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/video_mode.h"
#include "core/policy/engine_policy_error.h"

namespace zarnel {

// Stateless request policy. Every function is thread-safe.
namespace EnginePolicy {

// True when the Unicode-lower-cased origin equals one of the eight allowed
// origins; nothing else is normalised.
bool isAllowedOrigin(std::string_view origin);

// Returns the address to download (the trimmed input as parsed), or throws
// EnginePolicyError invalidURL / unsupportedAddress.
std::string validateMediaURL(std::string_view text);

// mp4 only when requested is exactly "mp4" and hasVideo; mp3 otherwise.
VideoMode effectiveMode(std::string_view requested, bool hasVideo);

// The downloader's argument list for one run, without the program name; the
// url is always the last entry. Each path is one entry, byte for byte.
std::vector<std::string> downloadArguments(std::string_view url, VideoMode requestedMode,
                                           bool hasVideo, std::string_view outputDirectory,
                                           std::string_view reportFile,
                                           std::string_view ffmpegPath);

}  // namespace EnginePolicy
}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_ENGINE_POLICY_H_
