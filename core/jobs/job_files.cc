#include "core/jobs/job_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/platform/error.h"
#include "core/platform/file_path.h"

namespace zarnel {

std::string temporaryFilePath(std::string_view temporaryDirectory, std::string_view id,
                              std::string_view suffix) {
  std::string path(temporaryDirectory);
  if (path.empty() || path.back() != '/') path += '/';
  path += "zarnel-video-";
  path += id;
  path += suffix;
  return path;
}

void removeFileQuietly(const std::string& path) { ::unlink(path.c_str()); }

TemporaryFile::~TemporaryFile() { removeFileQuietly(path_); }

namespace {

constexpr std::string_view kStagingPrefix = ".zarnel-";

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

void removeUnheldStagingFolders(const std::string& downloads) {
  std::optional<OpenFolder> folder;
  try {
    folder.emplace(OpenFolder::open(downloads));
  } catch (const EngineError&) {
    return;
  }
  std::vector<std::string> names;
  const int listed = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  while (const struct dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name.starts_with(kStagingPrefix) && name.size() > kStagingPrefix.size()) {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : names) folder->removeChildUnlessHeld(name);
}

StagingFolder::StagingFolder(const std::string& downloads, std::string_view id)
    : name_(std::string(kStagingPrefix) + std::string(id)),
      path_(joined(downloads, name_)),
      downloads_(OpenFolder::open(downloads)),
      folder_(downloads_.createHeldChild(name_)) {}

// Emptied through its own descriptor first: whatever may have been put in
// its place by then is only unlinked.
StagingFolder::~StagingFolder() {
  folder_.clear();
  downloads_.removeChildTree(name_);
}

std::optional<std::string> StagingFolder::placeOf(const std::string& reported) const {
  if (!isInsideFolder(reported, path_)) return std::nullopt;
  return standardizePath(reported).substr(standardizePath(path_).size() + 1);
}

bool StagingFolder::holdsRegularFile(const std::string& place) const {
  return folder_.holdsRegularFile(place);
}

void StagingFolder::removeQuietly(const std::string& place) const { folder_.removeQuietly(place); }

std::string StagingFolder::publish(const std::string& place, FileIdentity* identity) const {
  size_t slash = place.rfind('/');
  if (slash == std::string::npos) return folder_.moveInto(place, downloads_, place, identity);
  OpenFolder target = downloads_.descend(std::string_view(place).substr(0, slash), true);
  return folder_.moveInto(place, target, place.substr(slash + 1), identity);
}

}  // namespace zarnel
