#ifndef ZARNEL_APP_ENGINE_RUNTIME_H_
#define ZARNEL_APP_ENGINE_RUNTIME_H_

#include <chrono>
#include <cstdint>

namespace zarnel {

// The API's port and the port of the page the engine serves beside it.
inline constexpr uint16_t kServicePort = 8767;
inline constexpr uint16_t kPagePort = 8766;

// The start-up and the clean stop that both run modes share.
class EngineRuntime {
 public:
  // Resolves the tool locations, the download folder and the history file,
  // makes the run's private temporary folder, starts the tools' forward
  // proxy (their only way to the network), builds the job registry (with
  // the jobs kept by the last run) and the loopback server (the API on
  // 8767, the page from the resource directory's "web" folder on 8766, or,
  // when another program holds 8766, on a port the kernel picks), and starts
  // serving. Once the API's port is bound it removes what a killed run left
  // (staging folders in the download folder, unlocked temporary folders of
  // this user). A page that is not on 8766 is no failure: one line on
  // standard error says where it is (movedPageNotice) or why there is none.
  // Throws EngineError when the API's port cannot be bound (its description
  // is a complete Chinese sentence, to be shown unchanged). Call once, from
  // the main thread.
  static void start();

  // The port the running engine serves its page on: kPagePort, another when
  // something else held that one, 0 when it serves none or does not run.
  // The API allows the origins of this port only. Main thread only.
  static uint16_t pagePort();

  // Starts a check for a newer yt-dlp once the engine runs (a no-op before);
  // returns at once. Any thread.
  static void checkForUpdates();

  // The clean stop: stops accepting, cancels every job (terminating its
  // tool's process group, killing it after a grace), and removes every
  // staging folder and temporary file of the run; returns within about
  // 2 s. Does nothing when the engine does not run. Main thread only.
  static void stop();

  // How long a tool gets to end after SIGTERM at stop(), and again after
  // SIGKILL.
  static constexpr std::chrono::milliseconds kStopGrace{900};
};

}  // namespace zarnel

#endif  // ZARNEL_APP_ENGINE_RUNTIME_H_
