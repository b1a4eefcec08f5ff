/*
 * Builds the argument list for a download run: a fixed block of options, then the format options
 * that effectiveMode selects, then the address as the last entry.
 */
#include <string>
#include <vector>

#include "core/policy/engine_policy.h"

namespace zarnel {
namespace EnginePolicy {

VideoMode effectiveMode(std::string_view requested, bool hasVideo) {
  return requested == rawValue(VideoMode::mp4) && hasVideo ? VideoMode::mp4 : VideoMode::mp3;
}

std::vector<std::string> downloadArguments(std::string_view url, VideoMode requestedMode,
                                           bool hasVideo, std::string_view outputDirectory,
                                           std::string_view reportFile,
                                           std::string_view ffmpegPath) {
  // An option and its value are neighbouring entries, so nothing may be inserted between such a
  // pair.
  std::vector<std::string> args = {
      // A person's own downloader configuration (one "--simulate" line is
      // enough) must not change what the engine's runs do.
      "--ignore-config",
      "--newline",
      "--progress",
      "--no-warnings",
      "--no-playlist",
      "--continue",
      "--socket-timeout",
      "20",
      "--ffmpeg-location",
      std::string(ffmpegPath),
      "--paths",
      std::string(outputDirectory),
      "--output",
      "%(title).160B [%(id)s].%(ext)s",
      "--print-to-file",
      "after_move:filepath",
      std::string(reportFile),
  };
  // The requested mode is only a wish: mp4 with hasVideo false takes the audio branch.
  if (effectiveMode(rawValue(requestedMode), hasVideo) == VideoMode::mp4) {
    // The part after "/" is the fallback when no video and audio pair can be had; recoding covers
    // a result that is not mp4 yet.
    args.insert(args.end(), {"--format", "bestvideo*+bestaudio/best", "--merge-output-format",
                             "mp4", "--recode-video", "mp4"});
  } else {
    args.insert(args.end(), {"--format", "bestaudio/best", "--extract-audio", "--audio-format",
                             "mp3", "--audio-quality", "0"});
  }
  args.emplace_back(url);
  return args;
}

}  // namespace EnginePolicy
}  // namespace zarnel
