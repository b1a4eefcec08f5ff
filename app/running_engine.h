#ifndef ZARNEL_APP_RUNNING_ENGINE_H_
#define ZARNEL_APP_RUNNING_ENGINE_H_

#include <chrono>
#include <cstdint>

namespace zarnel {

// True when an engine of ours answers health on 127.0.0.1:port within
// limit: status 200 and a JSON object with a "version" text and the
// Booleans "ok", "ytDlp" and "ffmpeg". Anything else holding the port (a
// silent listener, another program's answer) is not. Blocks up to limit.
bool engineAnswersHealth(uint16_t port, std::chrono::milliseconds limit);

}  // namespace zarnel

#endif  // ZARNEL_APP_RUNNING_ENGINE_H_
