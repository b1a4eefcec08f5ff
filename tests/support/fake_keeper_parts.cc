#include "tests/support/fake_keeper_parts.h"

#include <nlohmann/json.hpp>

#include "core/net/digest.h"

namespace zarnel::testing {

void FakeFetcher::serve(const std::string& url, std::string body) {
  MutexLock lock(&mu_);
  failures_.erase(url);
  bodies_[url] = std::move(body);
}

void FakeFetcher::fail(const std::string& url, FetchFailure failure) {
  MutexLock lock(&mu_);
  failures_[url] = failure;
}

void FakeFetcher::holdAt(const std::string& url, std::shared_ptr<Gate> gate) {
  MutexLock lock(&mu_);
  gates_[url] = std::move(gate);
}

std::vector<std::string> FakeFetcher::requests() const {
  MutexLock lock(&mu_);
  return requests_;
}

std::string FakeFetcher::get(const std::string& url, const FetchLimits& limits,
                             const Progress& progress) {
  std::shared_ptr<Gate> gate;
  {
    MutexLock lock(&mu_);
    requests_.push_back(url);
    if (auto it = gates_.find(url); it != gates_.end()) gate = it->second;
  }
  if (gate) gate->wait([] { return false; }, std::chrono::minutes(1));
  MutexLock lock(&mu_);
  if (auto it = failures_.find(url); it != failures_.end()) {
    throw FetchError(it->second, "fake failure");
  }
  auto it = bodies_.find(url);
  if (it == bodies_.end()) throw FetchError(FetchFailure::httpStatus, "HTTP 404");
  if (it->second.size() > limits.bytes) throw FetchError(FetchFailure::tooLarge, "too large");
  if (progress) progress(it->second.size(), it->second.size());
  return it->second;
}

std::string FakeSignatures::signatureOf(const std::string& data) {
  return "signed:" + sha256Hex(data);
}

bool FakeSignatures::verify(std::string_view data, std::string_view signature) {
  return signature == signatureOf(std::string(data));
}

void FakeFiles::put(const std::string& path, std::string bytes) {
  MutexLock lock(&mu_);
  files_[path] = std::move(bytes);
}

std::optional<std::string> FakeFiles::get(const std::string& path) const {
  MutexLock lock(&mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void FakeFiles::erase(const std::string& path) {
  MutexLock lock(&mu_);
  files_.erase(path);
}

std::vector<std::string> FakeFiles::paths() const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [path, _] : files_) out.push_back(path);
  return out;
}

void FakePrograms::install(const std::string& name, const std::string& path,
                           const std::string& output) {
  MutexLock lock(&mu_);
  found_[name] = path;
  answers_[path] = output;
}

std::vector<std::string> FakePrograms::ran() const {
  MutexLock lock(&mu_);
  return ran_;
}

std::optional<ProgramOutput> FakePrograms::run(const std::string& program,
                                               const std::vector<std::string>&) {
  {
    MutexLock lock(&mu_);
    ran_.push_back(program);
    if (auto it = answers_.find(program); it != answers_.end()) return ProgramOutput{0, false, it->second};
  }
  std::optional<std::string> bytes = files_->get(program);
  if (!bytes) return std::nullopt;
  if (!bytes->starts_with("version:")) return ProgramOutput{1, false, ""};
  return ProgramOutput{0, false, bytes->substr(8) + "\n"};
}

std::optional<std::string> FakePrograms::find(const std::string& name) {
  MutexLock lock(&mu_);
  auto it = found_.find(name);
  if (it == found_.end()) return std::nullopt;
  return it->second;
}

std::string FakeStore::pathOf(const std::string& version) {
  return "/tools/yt-dlp/" + version + "/yt-dlp";
}

std::optional<std::string> FakeStore::loadRecord() {
  MutexLock lock(&mu_);
  return record_;
}

void FakeStore::saveRecord(std::string_view record) {
  MutexLock lock(&mu_);
  record_ = std::string(record);
}

std::string FakeStore::stage(std::string_view bytes) {
  MutexLock lock(&mu_);
  std::string path = "/tools/.staging-" + std::to_string(++staged_) + "/yt-dlp";
  files_->put(path, std::string(bytes));
  return path;
}

std::string FakeStore::install(const std::string& staged, const std::string& version) {
  std::optional<std::string> bytes = files_->get(staged);
  files_->erase(staged);
  files_->put(pathOf(version), bytes.value_or(""));
  return pathOf(version);
}

void FakeStore::discard(const std::string& staged) { files_->erase(staged); }

std::optional<std::string> FakeStore::installed(const std::string& version) {
  if (!files_->get(pathOf(version))) return std::nullopt;
  return pathOf(version);
}

std::vector<std::string> FakeStore::versions() {
  std::vector<std::string> out;
  for (const std::string& path : files_->paths()) {
    static constexpr std::string_view kPrefix = "/tools/yt-dlp/";
    if (!path.starts_with(kPrefix)) continue;
    out.push_back(path.substr(kPrefix.size(), path.rfind('/') - kPrefix.size()));
  }
  return out;
}

void FakeStore::remove(const std::string& version) { files_->erase(pathOf(version)); }

std::optional<std::string> FakeStore::read(const std::string& path) { return files_->get(path); }

void FakeStore::removeLeftovers() {
  for (const std::string& path : files_->paths()) {
    if (path.starts_with("/tools/.staging-")) files_->erase(path);
  }
}

std::string FakeRelease::assetURL(const std::string& version, const std::string& name) {
  return "https://releases.test/download/" + version + "/" + name;
}

void FakeRelease::publish(FakeFetcher& fetcher, const std::string& version,
                          const std::string& binary, std::optional<std::string> listedHash,
                          bool signature, const std::string& document) {
  std::string list = listedHash.value_or(sha256Hex(binary)) + "  yt-dlp\n";
  nlohmann::json assets = nlohmann::json::array();
  for (const char* name : {"yt-dlp", "SHA2-256SUMS", "SHA2-256SUMS.sig"}) {
    if (!signature && std::string_view(name) == "SHA2-256SUMS.sig") continue;
    assets.push_back({{"name", name}, {"browser_download_url", assetURL(version, name)}});
  }
  fetcher.serve(document, nlohmann::json{{"tag_name", version}, {"assets", assets}}.dump());
  fetcher.serve(assetURL(version, "yt-dlp"), binary);
  fetcher.serve(assetURL(version, "SHA2-256SUMS"), list);
  fetcher.serve(assetURL(version, "SHA2-256SUMS.sig"), FakeSignatures::signatureOf(list));
}

ToolKeeper::Parts FakeKeeperParts::parts() {
  if (!clock) clock = std::make_shared<std::chrono::system_clock::time_point>(now);
  return {fetcher, std::make_shared<FakeSignatures>(), programs, store,
          [clock = clock] { return *clock; }};
}

}  // namespace zarnel::testing
