#ifndef ZARNEL_APP_ENGINE_RUNTIME_H_
#define ZARNEL_APP_ENGINE_RUNTIME_H_

namespace zarnel {

// The start-up routine that both run modes share.
class EngineRuntime {
 public:
  // Resolves the tool locations, the download folder and the history file,
  // starts the tools' forward proxy (their only way to the network), builds
  // the job registry (with the jobs kept by the last run) and the loopback
  // server on port 8767, and starts serving. On
  // success the server lives for the rest of the process. Throws EngineError
  // when the port cannot be bound (its description is a complete Chinese
  // sentence, to be shown unchanged). Call once, from the main thread.
  static void start();

  // Starts a check for a newer yt-dlp once the engine runs (a no-op before);
  // returns at once. Any thread.
  static void checkForUpdates();
};

}  // namespace zarnel

#endif  // ZARNEL_APP_ENGINE_RUNTIME_H_
