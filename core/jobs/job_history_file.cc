#include "core/jobs/job_history_file.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/platform/atomic_file.h"
#include "core/platform/error.h"
#include "core/platform/file_path.h"
#include "core/platform/safe_files.h"

namespace zarnel {
namespace {

constexpr int kVersion = 1;

// The file's bytes; nothing when it is not a regular file of at most
// kSizeLimit bytes that reads to its end.
std::optional<std::string> readHistoryBytes(const std::string& path) {
  std::optional<std::string> bytes = readRegularFileTail(path, JobHistoryFile::kSizeLimit + 1);
  if (!bytes || bytes->size() > JobHistoryFile::kSizeLimit) return std::nullopt;
  return bytes;
}

std::optional<std::vector<VideoJobSnapshot>> parseHistory(const std::string& bytes) {
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  auto version = document.find("version");
  auto jobs = document.find("jobs");
  if (version == document.end() || *version != kVersion || jobs == document.end() ||
      !jobs->is_array()) {
    return std::nullopt;
  }
  std::vector<VideoJobSnapshot> out;
  std::set<std::string> ids;
  for (const nlohmann::json& entry : *jobs) {
    if (!entry.is_object()) return std::nullopt;
    std::optional<VideoJobSnapshot> job = VideoJobSnapshot::fromParsedJSON(entry);
    if (!job || job->id.empty() || !ids.insert(job->id).second) return std::nullopt;
    out.push_back(std::move(*job));
  }
  return out;
}

// mkdir -p with mode 0700 for what it creates, as the state folder of a
// desktop user should be.
void createPrivateFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    std::string part = folder.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      throw errnoError("无法创建任务记录文件夹", errno);
    }
    if (slash == std::string::npos) return;
  }
}

}  // namespace

JobHistoryFile::JobHistoryFile(std::string path) : path_(std::move(path)) {}

std::string JobHistoryFile::setAsideName(std::string_view path, UTCTime time) {
  std::string stamp;
  for (char c : formatRFC3339(time)) {
    if (c != '-' && c != ':') stamp += c;
  }
  return std::string(path) + ".broken-" + stamp;
}

bool JobHistoryFile::holdExclusively() {
  try {
    createPrivateFolders(parentFolder(path_));
    std::optional<UniqueFD> lock = holdLockFile(path_ + ".lock");
    if (!lock) return false;
    lock_ = std::move(*lock);
  } catch (const EngineError&) {
  }
  return true;
}

std::vector<VideoJobSnapshot> JobHistoryFile::load() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) return {};  // nothing kept yet
  if (std::optional<std::string> bytes = readHistoryBytes(path_)) {
    if (std::optional<std::vector<VideoJobSnapshot>> jobs = parseHistory(*bytes)) {
      return std::move(*jobs);
    }
  }
  // Kept for whoever wants to look into it; the next save starts afresh.
  ::rename(path_.c_str(), setAsideName(path_, currentUTCTime()).c_str());
  return {};
}

void JobHistoryFile::save(const std::vector<VideoJobSnapshot>& jobs) {
  const std::string text =
      "{\"version\":" + std::to_string(kVersion) + ",\"jobs\":" +
      toJSONArray(jobs, VideoJobSnapshot::Form::kHistory) + "}";
  createPrivateFolders(parentFolder(path_));
  replaceFileAtomically(path_, text);
}

}  // namespace zarnel
