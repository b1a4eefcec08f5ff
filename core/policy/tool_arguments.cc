// The argument lists of the three tool runs of a job: the downloader's
// metadata probe, the download itself and FFmpeg's check of the result.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/policy/engine_policy.h"

namespace zarnel {
namespace EnginePolicy {
namespace {

// Options the probe and the download share, each written once here. A
// person's own downloader configuration (one "--simulate" line is enough)
// must not change what the engine's runs do, hence --ignore-config.
constexpr std::string_view kIgnoreConfig = "--ignore-config";
constexpr std::string_view kNoWarnings = "--no-warnings";
constexpr std::string_view kNoPlaylist = "--no-playlist";
constexpr std::string_view kSocketTimeout = "--socket-timeout";
constexpr std::string_view kSocketTimeoutSeconds = "20";

void append(std::vector<std::string>* args, std::initializer_list<std::string_view> entries) {
  for (std::string_view entry : entries) args->emplace_back(entry);
}

void appendOptionsFile(std::vector<std::string>* args, std::string_view optionsFile) {
  if (!optionsFile.empty()) append(args, {"--config-locations", optionsFile});
}

}  // namespace

VideoMode effectiveMode(std::string_view requested, bool hasVideo) {
  return requested == rawValue(VideoMode::mp4) && hasVideo ? VideoMode::mp4 : VideoMode::mp3;
}

std::string downloaderOptionsFile(std::string_view proxy) {
  // The file is read the way a shell reads words; the address is one word
  // in single quotes, so it must hold none itself, nor end the line.
  if (proxy.find_first_of("'\n\r") != std::string_view::npos) {
    throw std::invalid_argument("proxy address holds a quote or a line break");
  }
  std::string text = "--proxy '";
  text.append(proxy).append("'\n");
  return text;
}

std::vector<std::string> probeArguments(std::string_view url, std::string_view optionsFile) {
  std::vector<std::string> args;
  append(&args, {kIgnoreConfig, "--dump-single-json", kNoWarnings, kNoPlaylist, "--skip-download",
                 kSocketTimeout, kSocketTimeoutSeconds});
  appendOptionsFile(&args, optionsFile);
  args.emplace_back(url);
  return args;
}

std::vector<std::string> downloadArguments(std::string_view metadataFile, VideoMode requestedMode,
                                           bool hasVideo, std::string_view outputDirectory,
                                           std::string_view reportFile,
                                           std::string_view ffmpegPath,
                                           std::string_view optionsFile) {
  std::vector<std::string> args;
  append(&args, {kIgnoreConfig, "--newline", "--progress", kNoWarnings, kNoPlaylist, "--continue",
                 kSocketTimeout, kSocketTimeoutSeconds, "--ffmpeg-location", ffmpegPath, "--paths",
                 outputDirectory, "--output",
                 "%(title).160B [%(id)s].%(ext)s", "--print-to-file", "after_move:filepath",
                 reportFile});
  appendOptionsFile(&args, optionsFile);
  if (effectiveMode(rawValue(requestedMode), hasVideo) == VideoMode::mp4) {
    append(&args, {"--format", "bestvideo*+bestaudio/best", "--merge-output-format", "mp4",
                   "--recode-video", "mp4"});
  } else {
    append(&args, {"--format", "bestaudio/best", "--extract-audio", "--audio-format", "mp3",
                   "--audio-quality", "0"});
  }
  // The probe's document, not the address: the page is not fetched and
  // extracted a second time.
  append(&args, {"--load-info-json", metadataFile});
  return args;
}

std::vector<std::string> verifyArguments(std::string_view path, VideoMode mode) {
  const bool video = mode == VideoMode::mp4;
  std::vector<std::string> args;
  append(&args, {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-map",
                 video ? "0:v:0" : "0:a:0", video ? "-frames:v" : "-frames:a", "1", "-f", "null",
                 "-"});
  return args;
}

}  // namespace EnginePolicy
}  // namespace zarnel
