#ifndef ZARNEL_CORE_POLICY_VIDEO_MODE_H_
#define ZARNEL_CORE_POLICY_VIDEO_MODE_H_

#include <optional>
#include <string_view>

namespace zarnel {

// The download mode: video with sound, or audio only.
enum class VideoMode { mp4, mp3 };

// The raw text of a mode: "mp4" or "mp3".
constexpr std::string_view rawValue(VideoMode mode) {
  return mode == VideoMode::mp4 ? "mp4" : "mp3";
}

// Matches the raw texts exactly and case-sensitively; anything else
// (upper case, surrounding spaces, empty) gives nothing.
constexpr std::optional<VideoMode> videoModeFromRaw(std::string_view text) {
  if (text == "mp4") return VideoMode::mp4;
  if (text == "mp3") return VideoMode::mp3;
  return std::nullopt;
}

}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_VIDEO_MODE_H_
