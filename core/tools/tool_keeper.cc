#include "core/tools/tool_keeper.h"

#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tools/yt_dlp_release.h"
#include "core/platform/error.h"
#include "core/net/digest.h"
#include "core/platform/utc_time.h"

namespace zarnel {
namespace {

constexpr std::string_view kUnreachable = "无法连接 yt-dlp 的发布服务器，请检查网络后再试。";
constexpr std::string_view kStalled = "yt-dlp 的发布服务器长时间没有响应，已放弃这次更新。";
constexpr std::string_view kTruncated = "下载的 yt-dlp 文件不完整，已放弃这次更新。";
constexpr std::string_view kTooLarge = "yt-dlp 的发布文件大小异常，已放弃这次更新。";
constexpr std::string_view kRefusedByServer = "yt-dlp 的发布服务器拒绝了请求，请稍后再试。";
constexpr std::string_view kUnsafeAddress = "yt-dlp 的发布地址不安全，已拒绝下载。";
constexpr std::string_view kInvalidRelease = "无法识别 yt-dlp 的发布信息，已放弃这次更新。";
constexpr std::string_view kMissingSignature = "yt-dlp 的发布缺少签名文件，已放弃这次更新。";
constexpr std::string_view kBadSignature = "yt-dlp 校验清单的签名无效，已放弃这次更新。";
constexpr std::string_view kCannotVerify = "无法校验 yt-dlp 的签名（需要 gpgv），已放弃这次更新。";
constexpr std::string_view kChecksumMismatch =
    "下载的 yt-dlp 与发布的 SHA-256 校验值不符，已放弃这次更新。";
constexpr std::string_view kWrongVersion = "下载的 yt-dlp 无法运行或版本不符，已放弃这次更新。";
constexpr std::string_view kCannotSave = "无法保存下载的 yt-dlp，已放弃这次更新。";
constexpr std::string_view kCannotStart = "暂时无法检查 yt-dlp 更新，请稍后再试。";
constexpr std::string_view kUnexpected = "检查 yt-dlp 更新时发生意外错误，已放弃这次更新。";
constexpr std::string_view kRolledBack = "正在使用的 yt-dlp 已无法运行，已改回上一版本。";
constexpr std::string_view kDropped = "自动更新的 yt-dlp 已无法运行，已改用视频引擎自带的 yt-dlp。";

std::string_view fetchMessage(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::unreachable: return kUnreachable;
    case FetchFailure::stalled: return kStalled;
    case FetchFailure::truncated: return kTruncated;
    case FetchFailure::tooLarge: return kTooLarge;
    case FetchFailure::httpStatus: return kRefusedByServer;
    case FetchFailure::refused: return kUnsafeAddress;
  }
  return kUnreachable;
}

}  // namespace

// A check that cannot go on, with the message for the person.
class ToolKeeper::Failure : public std::exception {
 public:
  explicit Failure(std::string_view message) : message_(message) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

ToolKeeper::ToolKeeper(Settings settings, Parts parts)
    : settings_(std::move(settings)), parts_(std::move(parts)) {
  std::optional<std::string> text = parts_.store->loadRecord();
  MutexLock lock(&mu_);
  if (text) record_ = parseRecord(*text);
}

ToolKeeper::~ToolKeeper() = default;

YtDlpTool ToolKeeper::ytDlpForJob() {
  std::optional<Installed> current;
  {
    MutexLock lock(&mu_);
    if (settings_.environmentYtDlp) return {*settings_.environmentYtDlp};
    current = record_.current;
  }
  std::optional<std::string> path = current ? parts_.store->installed(current->version) : std::nullopt;
  // A job runs only the bytes that were checked: a copy changed or planted
  // since (with a record of its own making) is not run.
  if (path) {
    std::optional<std::string> bytes = parts_.store->read(*path);
    if (!bytes || sha256Hex(*bytes) != current->sha256) path.reset();
  }
  if (!path) return {settings_.bundledYtDlp};
  const std::optional<std::string> version = current->version;
  MutexLock lock(&mu_);
  std::weak_ptr<const void>& slot = holds_[*version];
  std::shared_ptr<const void> hold = slot.lock();
  if (!hold) {
    hold = std::make_shared<int>(0);
    slot = hold;
  }
  YtDlpTool tool{*path, {}, std::move(hold)};
  if (runtime_) tool.options = {"--js-runtimes", runtime_->name + ":" + runtime_->path};
  return tool;
}

bool ToolKeeper::begin() {
  MutexLock lock(&mu_);
  if (busy_) return false;
  busy_ = true;
  state_ = KeeperState::checking;
  message_.reset();
  progress_.reset();
  return true;
}

bool ToolKeeper::requestCheck() {
  if (!begin()) return false;
  try {
    queue_.async([this] { runCheck(); });
  } catch (const std::exception&) {
    finish(KeeperState::failed, std::string(kCannotStart));
  }
  return true;
}

bool ToolKeeper::checkNow() {
  if (!begin()) return false;
  runCheck();
  return true;
}

void ToolKeeper::runCheck() {
  // Set when the copy in use had to be given up; said before anything else
  // that goes wrong.
  std::optional<std::string> note;
  try {
    try {
      keepInstalledCopyRunning();
    } catch (const Failure& rolledBack) {
      // Not the end of the check: a newer release may mend it.
      note = rolledBack.message();
    }
    lookAround();
    std::optional<YtDlpRelease> release =
        parseYtDlpRelease(fetch(settings_.releaseURL, kReleaseLimits, false));
    if (!release) throw Failure(kInvalidRelease);
    Record record;
    {
      MutexLock lock(&mu_);
      record_.latestVersion = release->version;
      record_.checkedAt = parts_.now();
      record = record_;
    }
    try {
      save(record);
    } catch (const EngineError&) {
      // Only what was seen is lost; the copies stay as they are.
    }
    if (!record.current ||
        compareReleaseVersions(record.current->version, release->version) < 0) {
      update(*release);
      note.reset();
    }
    finish(note ? KeeperState::failed : KeeperState::idle, std::move(note));
  } catch (const Failure& failure) {
    finish(KeeperState::failed, note.value_or("") + failure.message());
  } catch (const std::exception&) {
    finish(KeeperState::failed, note.value_or("") + std::string(kUnexpected));
  }
}

void ToolKeeper::keepInstalledCopyRunning() {
  Record record;
  {
    MutexLock lock(&mu_);
    record = record_;
  }
  if (!record.current || runs(*record.current)) return;
  std::string_view note = kDropped;
  if (record.previous && runs(*record.previous)) {
    record.current = std::move(record.previous);
    note = kRolledBack;
  } else {
    record.current.reset();
  }
  record.previous.reset();
  {
    MutexLock lock(&mu_);
    record_.current = record.current;
    record_.previous = record.previous;
  }
  try {
    save(record);
  } catch (const EngineError&) {
    // The switch holds while the engine runs; the next check saves it.
  }
  throw Failure(note);
}

void ToolKeeper::lookAround() {
  std::optional<JSRuntime> runtime = findJSRuntime(*parts_.programs);
  ToolSource source = runtime ? ToolSource::system : ToolSource::none;
  std::optional<std::string> problem;
  if (!runtime && parts_.deno) {
    try {
      runtime = parts_.deno->provide();
      source = ToolSource::managed;
    } catch (const DenoFailure& failure) {
      problem = failure.message();
    }
  }
  std::optional<std::string> version =
      versionOf(settings_.environmentYtDlp.value_or(settings_.bundledYtDlp));
  MutexLock lock(&mu_);
  runtime_ = std::move(runtime);
  runtimeSource_ = source;
  runtimeProblem_ = std::move(problem);
  runtimeCheckedAt_ = parts_.now();
  unmanagedVersion_ = std::move(version);
}

void ToolKeeper::update(const YtDlpRelease& release) {
  {
    MutexLock lock(&mu_);
    state_ = KeeperState::updating;
    progress_ = 0;
  }
  auto asset = [&](std::string_view name) -> const std::string* {
    auto it = release.assets.find(std::string(name));
    return it == release.assets.end() ? nullptr : &it->second;
  };
  const std::string* binaryURL = asset(kYtDlpAsset);
  const std::string* listURL = asset(kChecksumsAsset);
  const std::string* signatureURL = asset(kSignatureAsset);
  if (binaryURL == nullptr || listURL == nullptr) throw Failure(kInvalidRelease);
  if (signatureURL == nullptr) throw Failure(kMissingSignature);

  std::string list = fetch(*listURL, kListLimits, false);
  std::string signature = fetch(*signatureURL, kListLimits, false);
  bool signedByRelease = false;
  try {
    signedByRelease = parts_.signatures->verify(list, signature);
  } catch (const EngineError&) {
    throw Failure(kCannotVerify);
  }
  if (!signedByRelease) throw Failure(kBadSignature);
  std::optional<std::string> expected = listedChecksum(list, kYtDlpAsset);
  if (!expected) throw Failure(kChecksumMismatch);

  std::string bytes = fetch(*binaryURL, kYtDlpLimits, true);
  if (sha256Hex(bytes) != *expected) throw Failure(kChecksumMismatch);

  std::string staged;
  try {
    staged = parts_.store->stage(bytes);
  } catch (const EngineError&) {
    throw Failure(kCannotSave);
  }
  // Run only now that the file has passed every other check.
  if (versionOf(staged) != release.version) {
    parts_.store->discard(staged);
    throw Failure(kWrongVersion);
  }
  try {
    parts_.store->install(staged, release.version);
  } catch (const EngineError&) {
    parts_.store->discard(staged);
    throw Failure(kCannotSave);
  }

  Record record;
  {
    MutexLock lock(&mu_);
    record = record_;
  }
  if (!record.current || record.current->version != release.version) {
    record.previous = std::move(record.current);
  }
  record.current = Installed{release.version, *expected};
  try {
    save(record);
  } catch (const EngineError&) {
    throw Failure(kCannotSave);
  }
  {
    MutexLock lock(&mu_);
    record_.current = record.current;
    record_.previous = record.previous;
  }
  prune();
}

bool ToolKeeper::runs(const Installed& copy) {
  std::optional<std::string> path = parts_.store->installed(copy.version);
  if (!path) return false;
  std::optional<std::string> bytes = parts_.store->read(*path);
  if (!bytes || sha256Hex(*bytes) != copy.sha256) return false;
  return versionOf(*path) == copy.version;
}

std::optional<std::string> ToolKeeper::versionOf(const std::string& path) {
  std::optional<ProgramOutput> answer = parts_.programs->run(path, {"--version"});
  if (!answer || answer->timedOut || answer->status != 0) return std::nullopt;
  std::string_view text = answer->output;
  size_t end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) text = text.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string ToolKeeper::fetch(const std::string& url, const FetchLimits& limits,
                              bool reportProgress) {
  HTTPSFetcher::Progress progress;
  if (reportProgress) {
    progress = [this](uint64_t received, uint64_t total) {
      if (total == 0) return;
      MutexLock lock(&mu_);
      progress_ = static_cast<int>(received * 100 / total);
    };
  }
  try {
    return parts_.fetcher->get(url, limits, progress);
  } catch (const FetchError& error) {
    throw Failure(fetchMessage(error.failure()));
  }
}

void ToolKeeper::save(const Record& record) { parts_.store->saveRecord(recordText(record)); }

void ToolKeeper::prune() {
  std::vector<std::string> versions = parts_.store->versions();
  MutexLock lock(&mu_);
  for (const std::string& version : versions) {
    if ((record_.current && record_.current->version == version) ||
        (record_.previous && record_.previous->version == version)) {
      continue;
    }
    auto hold = holds_.find(version);
    if (hold != holds_.end() && !hold->second.expired()) continue;
    if (hold != holds_.end()) holds_.erase(hold);
    // A quick unlink; nothing else waits for mu_ long.
    parts_.store->remove(version);
  }
}

bool ToolKeeper::removeManagedCopy() {
  Record record;
  {
    MutexLock lock(&mu_);
    if (busy_) return false;
    record_.current.reset();
    record_.previous.reset();
    record = record_;
  }
  try {
    save(record);
  } catch (const EngineError&) {
    // The engine forgets the copies all the same while it runs.
  }
  prune();
  return true;
}

void ToolKeeper::finish(KeeperState state, std::optional<std::string> message) {
  MutexLock lock(&mu_);
  state_ = state;
  message_ = std::move(message);
  progress_.reset();
  busy_ = false;
}

ToolsStatus ToolKeeper::status() const {
  std::optional<std::string> managed;
  {
    MutexLock lock(&mu_);
    if (!settings_.environmentYtDlp && record_.current) managed = record_.current->version;
  }
  bool installed = managed && parts_.store->installed(*managed);
  MutexLock lock(&mu_);
  ToolsStatus status;
  status.state = state_;
  status.message = message_;
  status.progress = progress_;
  status.automaticChecks = settings_.automaticChecks;
  status.boxed = settings_.toolsBoxed;
  status.ytDlp.name = "yt-dlp";
  status.ytDlp.latestVersion = record_.latestVersion;
  status.ytDlp.checkedAt = record_.checkedAt;
  if (installed) {
    status.ytDlp.source = ToolSource::managed;
    status.ytDlp.version = managed;
  } else {
    status.ytDlp.source =
        settings_.environmentYtDlp ? ToolSource::environment : ToolSource::bundled;
    status.ytDlp.version = unmanagedVersion_;
  }
  status.runtime.checkedAt = runtimeCheckedAt_;
  if (runtime_) {
    status.runtime.name = runtime_->name;
    status.runtime.version = runtime_->version;
    status.runtime.source = runtimeSource_;
  }
  status.runtime.message = runtimeProblem_;
  return status;
}

ToolKeeper::Record ToolKeeper::parseRecord(const std::string& text) {
  Record record;
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return record;
  auto installed = [&](const char* key) -> std::optional<Installed> {
    auto entry = document.find(key);
    if (entry == document.end() || !entry->is_object()) return std::nullopt;
    auto version = entry->find("version");
    auto sha256 = entry->find("sha256");
    if (version == entry->end() || sha256 == entry->end() || !version->is_string() ||
        !sha256->is_string()) {
      return std::nullopt;
    }
    Installed copy{version->get<std::string>(), sha256->get<std::string>()};
    // The version names a folder: only release versions pass.
    if (!isReleaseVersion(copy.version) || !isSHA256Hex(copy.sha256)) return std::nullopt;
    return copy;
  };
  record.current = installed("current");
  record.previous = installed("previous");
  auto latest = document.find("latestVersion");
  if (latest != document.end() && latest->is_string() &&
      isReleaseVersion(latest->get_ref<const std::string&>())) {
    record.latestVersion = latest->get<std::string>();
  }
  auto checkedAt = document.find("checkedAt");
  if (checkedAt != document.end() && checkedAt->is_string()) {
    record.checkedAt = parseRFC3339Seconds(checkedAt->get_ref<const std::string&>());
  }
  return record;
}

std::string ToolKeeper::recordText(const Record& record) {
  auto installed = [](const std::optional<Installed>& copy) {
    if (!copy) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json out;
    out["version"] = copy->version;
    out["sha256"] = copy->sha256;
    return out;
  };
  nlohmann::ordered_json out;
  out["current"] = installed(record.current);
  out["previous"] = installed(record.previous);
  out["latestVersion"] = record.latestVersion ? nlohmann::ordered_json(*record.latestVersion)
                                              : nlohmann::ordered_json(nullptr);
  out["checkedAt"] = record.checkedAt ? nlohmann::ordered_json(formatRFC3339Seconds(*record.checkedAt))
                                      : nlohmann::ordered_json(nullptr);
  return out.dump(2) + "\n";
}

}  // namespace zarnel
