#ifndef ZARNEL_TESTS_SUPPORT_FAKE_TOOL_RUNNER_H_
#define ZARNEL_TESTS_SUPPORT_FAKE_TOOL_RUNNER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/jobs/tool_runner.h"
#include "core/platform/mutex.h"
#include "core/policy/video_mode.h"

namespace zarnel::testing {

// A door a fake tool waits at: the run goes on once the test opens it (or
// the run is terminated). Thread-safe.
class Gate {
 public:
  void open();
  // Waits until the gate opens; false when stopped() turned true first (a
  // waiter is woken to look at it by wake()) or the limit ran out.
  bool wait(const std::function<bool()>& stopped, std::chrono::milliseconds limit);
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mu_
};

// One tool start as the runner saw it, read back from its arguments the way
// the tools read them.
struct ToolCall {
  enum class Kind { kProbe, kDownload, kCheck };
  Kind kind = Kind::kProbe;
  std::string executable;
  std::vector<std::string> arguments;
  bool dieWithParent = false;                 // as the command was launched
  std::vector<std::string> withoutVariables;  // likewise
  ToolRunner::Reach reach = ToolRunner::Reach::kNothing;  // likewise
  VideoMode mode = VideoMode::mp4;  // download: mp3 with --extract-audio; check: the stream mapped
  std::string url;     // probe: the last argument
  std::string metadataFile;  // download: the --load-info-json file
  std::string optionsFile;   // probe and download: the --config-locations file
  std::string paths;   // download: the --paths folder
  std::string report;  // download: the --print-to-file file
  std::string file;    // check: the -i file
};

// What one fake run does once started.
struct ToolScript {
  std::string output;       // standard output (the downloader's stderr shares it)
  std::string errorOutput;  // written to a standard error that is a file (the probe's)
  int status = 0;
  // When set, the run waits here after its output until the gate opens; a
  // terminate ends it at once with status 143 (SIGTERM).
  std::shared_ptr<Gate> holdUntil;
  // Hands out the output in pieces of this many bytes (0: all at once).
  size_t chunk = 0;
};

// Plays the tools' parts in memory: each start() asks the handler what the
// run does. The handler may act first (write the files a downloader would,
// cancel a job...) and may throw EngineError to play a tool that cannot be
// started. Thread-safe.
class FakeToolRunner : public ToolRunner {
 public:
  using Handler = std::function<ToolScript(const ToolCall&)>;

  explicit FakeToolRunner(Handler handler = nullptr);
  void setHandler(Handler handler) EXCLUDES(mu_);

  std::shared_ptr<ChildProcess> start(const LaunchOptions& command, Reach reach) override
      EXCLUDES(mu_);

  std::vector<ToolCall> calls() const EXCLUDES(mu_);
  int count(ToolCall::Kind kind) const EXCLUDES(mu_);
  // Runs started that have not been waited for to their end.
  int running() const EXCLUDES(mu_);

  // Reads a call from a command line (executable and arguments).
  static ToolCall parse(const LaunchOptions& command);

  // What a downloader that finishes does: writes contents to name inside
  // the --paths folder, reports that path, prints progress lines.
  static ToolScript finishFile(const ToolCall& call, const std::string& name,
                               const std::string& contents = "media");
  // A successful probe printing this metadata.
  static ToolScript metadata(const std::string& json);

 private:
  // Shared with the runs, which may outlive the runner.
  struct Counter {
    Mutex mu;
    int running GUARDED_BY(mu) = 0;
  };

  mutable Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::vector<ToolCall> calls_ GUARDED_BY(mu_);

  // Constant after construction.
  const std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_FAKE_TOOL_RUNNER_H_
