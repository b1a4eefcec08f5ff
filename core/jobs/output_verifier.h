#ifndef ZARNEL_CORE_JOBS_OUTPUT_VERIFIER_H_
#define ZARNEL_CORE_JOBS_OUTPUT_VERIFIER_H_

#include <chrono>
#include <string>

#include "core/jobs/tool_runner.h"
#include "core/policy/video_mode.h"

namespace zarnel {

// Longest a check may run; a decoder that never ends must not hold the job
// queue for ever.
inline constexpr std::chrono::milliseconds kVerifyTimeLimit = std::chrono::minutes(5);

// True when the file at path exists, is not empty, and ffmpeg (started
// through runner) decodes one frame of the stream mode needs (exit status 0)
// within timeLimit. Every problem gives false: no file, an empty file
// (nothing launched then), a launch failure, a non-zero exit, or the time
// running out (the check's process group is then ended and reaped). Keeps no
// state; thread-safe.
bool hasValidMedia(const std::string& path, VideoMode mode, const std::string& ffmpeg,
                   ToolRunner& runner, std::chrono::milliseconds timeLimit = kVerifyTimeLimit);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_OUTPUT_VERIFIER_H_
