#include "tests/support/fake_tool_runner.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

namespace zarnel::testing {

void Gate::open() {
  std::lock_guard<std::mutex> l(mu_);
  open_ = true;
  changed_.notify_all();
}

void Gate::wake() {
  std::lock_guard<std::mutex> l(mu_);
  changed_.notify_all();
}

bool Gate::wait(const std::function<bool()>& stopped, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (open_) return true;
    if (stopped()) return false;
    if (changed_.wait_until(l, deadline) == std::cv_status::timeout && !open_) return false;
  }
}

namespace {

// A run in memory. Its output is read as from a pipe; a hold keeps it
// running until its gate opens or it is terminated.
class FakeProcess : public ChildProcess {
 public:
  FakeProcess(ToolScript script, std::function<void()> onEnd)
      : script_(std::move(script)), onEnd_(std::move(onEnd)) {}
  ~FakeProcess() override { finish(); }

  bool isRunning() override {
    MutexLock l(&mu_);
    return !exited_;
  }

  void terminate() override {
    {
      MutexLock l(&mu_);
      if (exited_) return;
      terminated_ = true;
    }
    if (script_.holdUntil) script_.holdUntil->wake();
  }

  // A run in memory cannot ignore a terminate, so a kill ends it the same.
  void kill() override { terminate(); }

  ssize_t read(void* buffer, size_t size) override {
    size_t left;
    {
      MutexLock l(&mu_);
      if (terminated_) return 0;
      left = script_.output.size() - position_;
    }
    if (left == 0) {
      hold(std::chrono::hours(1));
      return 0;
    }
    size_t n = std::min(size, left);
    if (script_.chunk > 0) n = std::min(n, script_.chunk);
    MutexLock l(&mu_);
    std::copy_n(script_.output.data() + position_, n, static_cast<char*>(buffer));
    position_ += n;
    return static_cast<ssize_t>(n);
  }

  int wait() override { return *waitFor(std::chrono::hours(1)); }

  std::optional<int> waitFor(std::chrono::milliseconds timeout) override {
    if (!hold(timeout) && !isTerminated()) return std::nullopt;
    return finish();
  }

  int terminateAndWait(std::chrono::milliseconds) override {
    terminate();
    return wait();
  }

 private:
  bool isTerminated() {
    MutexLock l(&mu_);
    return terminated_;
  }

  // True once the run may end by itself: no hold, or its gate opened.
  bool hold(std::chrono::milliseconds limit) {
    if (!script_.holdUntil) return true;
    return script_.holdUntil->wait([this] { return isTerminated(); }, limit);
  }

  int finish() {
    bool first;
    int status;
    {
      MutexLock l(&mu_);
      first = !exited_;
      exited_ = true;
      if (first) status_ = terminated_ ? 128 + 15 : script_.status;
      status = status_;
    }
    if (first && onEnd_) onEnd_();
    return status;
  }

  // Constant after construction.
  const ToolScript script_;
  const std::function<void()> onEnd_;

  Mutex mu_;
  size_t position_ GUARDED_BY(mu_) = 0;
  bool terminated_ GUARDED_BY(mu_) = false;
  bool exited_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
};

std::string argumentAfter(const std::vector<std::string>& args, const std::string& option,
                          size_t skip = 0) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || static_cast<size_t>(args.end() - it) <= 1 + skip) return {};
  return *(it + 1 + static_cast<std::ptrdiff_t>(skip));
}

bool has(const std::vector<std::string>& args, const std::string& option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

}  // namespace

FakeToolRunner::FakeToolRunner(Handler handler) : handler_(std::move(handler)) {}

void FakeToolRunner::setHandler(Handler handler) {
  MutexLock l(&mu_);
  handler_ = std::move(handler);
}

ToolCall FakeToolRunner::parse(const LaunchOptions& command) {
  ToolCall call;
  call.executable = command.executable;
  call.arguments = command.arguments;
  call.dieWithParent = command.dieWithParent;
  call.withoutVariables = command.withoutVariables;
  const std::vector<std::string>& args = command.arguments;
  if (has(args, "-map")) {
    call.kind = ToolCall::Kind::kCheck;
    call.file = argumentAfter(args, "-i");
    call.mode = argumentAfter(args, "-map") == "0:v:0" ? VideoMode::mp4 : VideoMode::mp3;
    return call;
  }
  call.kind = has(args, "--dump-single-json") ? ToolCall::Kind::kProbe : ToolCall::Kind::kDownload;
  if (call.kind == ToolCall::Kind::kProbe && !args.empty()) call.url = args.back();
  call.metadataFile = argumentAfter(args, "--load-info-json");
  call.optionsFile = argumentAfter(args, "--config-locations");
  call.mode = has(args, "--extract-audio") ? VideoMode::mp3 : VideoMode::mp4;
  call.paths = argumentAfter(args, "--paths");
  call.report = argumentAfter(args, "--print-to-file", 1);
  return call;
}

std::shared_ptr<ChildProcess> FakeToolRunner::start(const LaunchOptions& command, Reach reach) {
  ToolCall call = parse(command);
  call.reach = reach;
  Handler handler;
  {
    MutexLock l(&mu_);
    calls_.push_back(call);
    handler = handler_;
  }
  ToolScript script = handler ? handler(call) : ToolScript{};
  if (command.stderrTarget.kind == OutputTarget::Kind::kFile && !script.errorOutput.empty()) {
    ssize_t ignored = ::write(command.stderrTarget.fd, script.errorOutput.data(),
                              script.errorOutput.size());
    (void)ignored;
  }
  {
    MutexLock l(&counter_->mu);
    ++counter_->running;
  }
  std::shared_ptr<Counter> counter = counter_;
  return std::make_shared<FakeProcess>(std::move(script), [counter] {
    MutexLock l(&counter->mu);
    --counter->running;
  });
}

std::vector<ToolCall> FakeToolRunner::calls() const {
  MutexLock l(&mu_);
  return calls_;
}

int FakeToolRunner::count(ToolCall::Kind kind) const {
  MutexLock l(&mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [kind](const ToolCall& c) { return c.kind == kind; }));
}

int FakeToolRunner::running() const {
  MutexLock l(&counter_->mu);
  return counter_->running;
}

ToolScript FakeToolRunner::finishFile(const ToolCall& call, const std::string& name,
                                      const std::string& contents) {
  const std::string path = call.paths + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << contents;
  std::ofstream(call.report) << path << "\n";
  ToolScript script;
  script.output = "[download]  50.0% of 1.00MiB\n[download] 100% of 1.00MiB\n";
  return script;
}

ToolScript FakeToolRunner::metadata(const std::string& json) {
  ToolScript script;
  script.output = json;
  return script;
}

}  // namespace zarnel::testing
