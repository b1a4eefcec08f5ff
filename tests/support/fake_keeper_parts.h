#ifndef ZARNEL_TESTS_SUPPORT_FAKE_KEEPER_PARTS_H_
#define ZARNEL_TESTS_SUPPORT_FAKE_KEEPER_PARTS_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/tool_keeper.h"
#include "core/platform/mutex.h"
#include "tests/support/fake_tool_runner.h"

namespace zarnel::testing {

// The tool keeper's side effects in memory. A fake executable is the text
// "version:<v>": run with --version it prints v; any other bytes fail to
// run. A signature is good when it reads "signed:" + the data's SHA-256.

// Addresses answered with bodies or failures; an address may wait at a gate
// before answering. Records every address asked for.
class FakeFetcher final : public HTTPSFetcher {
 public:
  void serve(const std::string& url, std::string body) EXCLUDES(mu_);
  void fail(const std::string& url, FetchFailure failure) EXCLUDES(mu_);
  void holdAt(const std::string& url, std::shared_ptr<Gate> gate) EXCLUDES(mu_);
  std::vector<std::string> requests() const EXCLUDES(mu_);

  std::string get(const std::string& url, const FetchLimits& limits,
                  const Progress& progress) override
      EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> bodies_ GUARDED_BY(mu_);
  std::map<std::string, FetchFailure> failures_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Gate>> gates_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
};

class FakeSignatures final : public SignatureVerifier {
 public:
  static std::string signatureOf(const std::string& data);
  bool verify(std::string_view data, std::string_view signature) override;
};

// Files by path: the store's own, and others (the yt-dlp beside the engine,
// runtimes) placed by the test.
class FakeFiles {
 public:
  void put(const std::string& path, std::string bytes) EXCLUDES(mu_);
  std::optional<std::string> get(const std::string& path) const EXCLUDES(mu_);
  void erase(const std::string& path) EXCLUDES(mu_);
  std::vector<std::string> paths() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);
};

class FakePrograms final : public ToolPrograms {
 public:
  explicit FakePrograms(std::shared_ptr<FakeFiles> files) : files_(std::move(files)) {}
  // Runtimes: name found at path, answering output.
  void install(const std::string& name, const std::string& path, const std::string& output)
      EXCLUDES(mu_);
  std::vector<std::string> ran() const EXCLUDES(mu_);

  std::optional<ProgramOutput> run(const std::string& program,
                                   const std::vector<std::string>& arguments) override
      EXCLUDES(mu_);
  std::optional<std::string> find(const std::string& name) override EXCLUDES(mu_);

 private:
  const std::shared_ptr<FakeFiles> files_;
  mutable Mutex mu_;
  std::map<std::string, std::string> found_ GUARDED_BY(mu_);
  std::map<std::string, std::string> answers_ GUARDED_BY(mu_);
  std::vector<std::string> ran_ GUARDED_BY(mu_);
};

// Installed versions live at "/tools/yt-dlp/<v>/yt-dlp", staged files at
// "/tools/.staging-<n>/yt-dlp".
class FakeStore final : public ToolStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeFiles> files) : files_(std::move(files)) {}
  static std::string pathOf(const std::string& version);

  std::optional<std::string> loadRecord() override EXCLUDES(mu_);
  void saveRecord(std::string_view record) override EXCLUDES(mu_);
  std::string stage(std::string_view bytes) override EXCLUDES(mu_);
  std::string install(const std::string& staged, const std::string& version) override;
  void discard(const std::string& staged) override;
  std::optional<std::string> installed(const std::string& version) override;
  std::vector<std::string> versions() override;
  void remove(const std::string& version) override;
  std::optional<std::string> read(const std::string& path) override;
  void removeLeftovers() override;

 private:
  const std::shared_ptr<FakeFiles> files_;
  mutable Mutex mu_;
  std::optional<std::string> record_ GUARDED_BY(mu_);
  int staged_ GUARDED_BY(mu_) = 0;
};

// A release in memory: document, list, signature and binary at
// "https://releases.test/…". Pass binary "version:<v>" for a working one.
struct FakeRelease {
  static constexpr const char* kDocument = "https://releases.test/latest";
  static constexpr const char* kNightlyDocument = "https://releases.test/nightly/latest";
  static std::string assetURL(const std::string& version, const std::string& name);
  // Serves the release as document's latest; listedHash replaces the real
  // SHA-256 in the list; signature false leaves the signature out of the
  // document.
  static void publish(FakeFetcher& fetcher, const std::string& version, const std::string& binary,
                      std::optional<std::string> listedHash = std::nullopt,
                      bool signature = true, const std::string& document = kDocument);
};

// A keeper over fresh fakes, reachable for inspection.
struct FakeKeeperParts {
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::shared_ptr<FakePrograms> programs = std::make_shared<FakePrograms>(files);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(files);
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  // The keepers' clock, set to now by the first parts(); a test moves it
  // only while no check runs.
  std::shared_ptr<std::chrono::system_clock::time_point> clock;

  ToolKeeper::Parts parts();
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_FAKE_KEEPER_PARTS_H_
