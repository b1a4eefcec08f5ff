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

// True when a socket of this process's user listens on 127.0.0.1:port, as
// the kernel's socket diagnostics report the accepting end of a connection
// made for the purpose (closed unused). False when nothing answers within
// limit or another user's socket does; where the system reports no socket
// owners, true when anything listens (nothing more can be told). Blocks up
// to limit.
bool portServedByThisUser(uint16_t port, std::chrono::milliseconds limit);

}  // namespace zarnel

#endif  // ZARNEL_APP_RUNNING_ENGINE_H_
