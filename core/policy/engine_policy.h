#ifndef ZARNEL_CORE_POLICY_ENGINE_POLICY_H_
#define ZARNEL_CORE_POLICY_ENGINE_POLICY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/video_mode.h"
#include "core/policy/engine_policy_error.h"

namespace zarnel {

// Stateless request policy. Every function is thread-safe.
namespace EnginePolicy {

// True when the Unicode-lower-cased origin equals one of the six fixed
// allowed origins (the product site's two, the page's development servers on
// 3000 and 5173), or, when pagePort is not 0, http://127.0.0.1:<pagePort> or
// http://localhost:<pagePort>. pagePort is the port this engine serves its
// own page on, 0 when it serves none: a page port that is not the engine's
// own (8766 held by another program) must not be named. Nothing else is
// normalised.
bool isAllowedOrigin(std::string_view origin, uint16_t pagePort);

// The longest address taken, in bytes as trimmed: a page's own address is
// far shorter, and every job keeps its address in memory and in the history.
inline constexpr size_t kMaxURLBytes = 8192;

// Returns the address to download (the trimmed input as parsed), or throws
// EnginePolicyError urlTooLong / invalidURL / unsupportedAddress.
std::string validateMediaURL(std::string_view text);

// mp4 only when requested is exactly "mp4" and hasVideo; mp3 otherwise.
VideoMode effectiveMode(std::string_view requested, bool hasVideo);

// The argument lists of a job's three tool runs, without the program name.
// Each path and the url are one entry each, byte for byte; no shell reads
// them.

// optionsFile, when not empty, is a downloader configuration file the run
// reads as well (see downloaderOptionsFile): options that must not show in
// the command line, which every local user can read.

// The text of a downloader configuration file that sends every connection
// of a run through proxy, credentials included. Throws std::invalid_argument
// when proxy holds a single quote or a line break.
std::string downloaderOptionsFile(std::string_view proxy);

// The downloader's metadata probe of url (printed as one JSON document,
// nothing downloaded); url is the last entry.
std::vector<std::string> probeArguments(std::string_view url,
                                        std::string_view optionsFile = {});

// The downloader's run for one mode, from the metadata document a probe
// saved in metadataFile ("--load-info-json" and the file are the last two
// entries).
std::vector<std::string> downloadArguments(std::string_view metadataFile, VideoMode requestedMode,
                                           bool hasVideo, std::string_view outputDirectory,
                                           std::string_view reportFile,
                                           std::string_view ffmpegPath,
                                           std::string_view optionsFile = {});

// FFmpeg's check that decodes one frame of the first video (mp4) or audio
// (mp3) stream of the file at path.
std::vector<std::string> verifyArguments(std::string_view path, VideoMode mode);

}  // namespace EnginePolicy
}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_ENGINE_POLICY_H_
