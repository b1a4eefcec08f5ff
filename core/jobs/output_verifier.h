#ifndef ZARNEL_CORE_JOBS_OUTPUT_VERIFIER_H_
#define ZARNEL_CORE_JOBS_OUTPUT_VERIFIER_H_

#include <chrono>
#include <string>
#include <vector>

#include "core/jobs/video_mode.h"

namespace zarnel {

// Longest a check may run; a decoder that never ends must not hold the job
// queue for ever.
inline constexpr std::chrono::milliseconds kVerifyTimeLimit = std::chrono::minutes(5);

// FFmpeg's 13 arguments that decode one frame of the first video (mp4) or
// audio (mp3) stream of the file at path.
std::vector<std::string> verifyArguments(const std::string& path, VideoMode mode);

// True when the file at path exists, is not empty, and ffmpeg decodes one
// frame of the stream mode needs (exit status 0) within timeLimit. Every
// problem gives false: no file, an empty file (nothing launched then), a
// launch failure, a non-zero exit, or the time running out (the check's
// process group is then ended and reaped). Keeps no state; thread-safe.
bool hasValidMedia(const std::string& path, VideoMode mode, const std::string& ffmpeg,
                   std::chrono::milliseconds timeLimit = kVerifyTimeLimit);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_OUTPUT_VERIFIER_H_
