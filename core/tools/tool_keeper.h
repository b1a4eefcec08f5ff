#ifndef ZARNEL_CORE_TOOLS_TOOL_KEEPER_H_
#define ZARNEL_CORE_TOOLS_TOOL_KEEPER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/tools/deno_provider.h"
#include "core/tools/js_runtime.h"
#include "core/platform/serial_queue.h"
#include "core/tools/tool_programs.h"
#include "core/tools/tool_store.h"
#include "core/tools/tools_service.h"
#include "core/tools/tools_status.h"
#include "core/tools/yt_dlp_release.h"
#include "core/tools/yt_dlp_tool.h"
#include "core/net/https_fetcher.h"
#include "core/platform/mutex.h"
#include "core/net/signature_verifier.h"

namespace zarnel {

// Keeps a verified, current copy of yt-dlp for the engine, from yt-dlp's
// official releases, and decides which yt-dlp each job runs. The engine's
// ToolsService.
//
// Choice, per job: ZARNEL_VIDEO_YTDLP when set (never touched); else the
// managed copy when one is installed; else the yt-dlp beside the engine.
// A job keeps the copy it started with; jobs started after a switch get the
// new one.
//
// A check (on demand, or from UpdateSchedule): verifies the copy in use
// (its SHA-256 and its "--version"), going back to the previous copy when
// it no longer runs; looks for a JavaScript runtime yt-dlp accepts on the
// search path and, when there is none, provides the pinned Deno (a failure
// there is reported with the runtime and does not stop the check); reads
// the release document; when the release is newer than the copy in use,
// fetches SHA2-256SUMS and its signature (checked against the pinned
// release key), then the "yt-dlp" asset (its SHA-256 must be the listed
// one), writes it apart, runs it with "--version" (it must print the
// release's version), and only then moves it into place and switches the
// record over in one atomic step. The copy before is kept for one
// rollback; older ones go once no job holds them. Any failure deletes what
// was fetched, keeps the copy in use, and leaves the state "failed" with a
// Chinese message until the next check.
//
// Thread-safety: every public operation may be called from any thread.
// Checks run one at a time on the keeper's own thread; mu_ is never held
// while fetching, verifying or running a program.
class ToolKeeper final : public ToolsService {
 public:
  struct Settings {
    std::string bundledYtDlp;                     // beside the engine
    std::optional<std::string> environmentYtDlp;  // ZARNEL_VIDEO_YTDLP, when set
    std::string releaseURL;                       // the latest-release document, https
    bool automaticChecks = true;                  // only reported
    bool toolsBoxed = false;                      // only reported
  };
  struct Parts {
    std::shared_ptr<HTTPSFetcher> fetcher;
    std::shared_ptr<SignatureVerifier> signatures;
    std::shared_ptr<ToolPrograms> programs;
    std::shared_ptr<ToolStore> store;
    std::function<std::chrono::system_clock::time_point()> now;
    // Provides a Deno where the system has no runtime; none on machines
    // without a pinned one.
    std::shared_ptr<DenoProvider> deno = nullptr;
  };

  // Most bytes of each file the keeper fetches, and most time for it, so
  // that a server trickling bytes cannot keep a check going for ever. The
  // program (about 3 MB today) gets room for slow lines.
  static constexpr FetchLimits kReleaseLimits{4 << 20, std::chrono::minutes(2)};
  static constexpr FetchLimits kListLimits{64 << 10, std::chrono::minutes(1)};
  static constexpr FetchLimits kYtDlpLimits{64 << 20, std::chrono::minutes(10)};

  // Reads the saved record (a small file); fetches and runs nothing.
  ToolKeeper(Settings settings, Parts parts);
  // Waits for a running check to end.
  ~ToolKeeper() override;
  ToolKeeper(const ToolKeeper&) = delete;
  ToolKeeper& operator=(const ToolKeeper&) = delete;

  // The yt-dlp for a job starting now. Cheap: one file-system lookup.
  YtDlpTool ytDlpForJob() EXCLUDES(mu_);

  // Starts a check on the keeper's thread and returns at once; false (and
  // nothing started) when a check is already running.
  bool requestCheck() override EXCLUDES(mu_);

  // Runs a check on the calling thread unless one is running (then false).
  bool checkNow() EXCLUDES(mu_);

  // Forgets the managed copies and deletes those no job holds; jobs started
  // afterwards use the yt-dlp beside the engine (or the environment's). False
  // (and nothing done) while a check runs.
  bool removeManagedCopy() override EXCLUDES(mu_);

  ToolsStatus status() const override EXCLUDES(mu_);

 private:
  struct Installed {
    std::string version;
    std::string sha256;
  };
  struct Record {
    std::optional<Installed> current;
    std::optional<Installed> previous;
    std::optional<std::string> latestVersion;
    std::optional<std::chrono::system_clock::time_point> checkedAt;
  };
  class Failure;

  bool begin() EXCLUDES(mu_);
  void runCheck() EXCLUDES(mu_);
  // The parts of a check; each throws Failure.
  void keepInstalledCopyRunning() EXCLUDES(mu_);
  void lookAround() EXCLUDES(mu_);
  void update(const YtDlpRelease& release) EXCLUDES(mu_);
  bool runs(const Installed& copy) EXCLUDES(mu_);
  std::optional<std::string> versionOf(const std::string& path);
  std::string fetch(const std::string& url, const FetchLimits& limits, bool reportProgress)
      EXCLUDES(mu_);
  void save(const Record& record);
  void prune() EXCLUDES(mu_);
  void finish(KeeperState state, std::optional<std::string> message) EXCLUDES(mu_);

  static Record parseRecord(const std::string& text);
  static std::string recordText(const Record& record);

  // Constant after construction.
  const Settings settings_;
  const Parts parts_;

  mutable Mutex mu_;
  Record record_ GUARDED_BY(mu_);
  KeeperState state_ GUARDED_BY(mu_) = KeeperState::idle;
  std::optional<std::string> message_ GUARDED_BY(mu_);
  std::optional<int> progress_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  std::optional<JSRuntime> runtime_ GUARDED_BY(mu_);
  ToolSource runtimeSource_ GUARDED_BY(mu_) = ToolSource::none;
  // Why the engine could not provide a runtime, when it could not.
  std::optional<std::string> runtimeProblem_ GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> runtimeCheckedAt_ GUARDED_BY(mu_);
  // The version, as last asked, of the yt-dlp used without a managed copy:
  // the environment's, else the one beside the engine.
  std::optional<std::string> unmanagedVersion_ GUARDED_BY(mu_);
  // One hold per installed version some job runs.
  std::map<std::string, std::weak_ptr<const void>> holds_ GUARDED_BY(mu_);

  // Declared last so that it is destroyed first, while the fields its work
  // items read still exist.
  SerialQueue queue_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_TOOL_KEEPER_H_
