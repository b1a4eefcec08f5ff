#ifndef ZARNEL_CORE_JOBS_JOB_FILES_H_
#define ZARNEL_CORE_JOBS_JOB_FILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/safe_files.h"

namespace zarnel {

// File-system helpers of the job pipeline. Free functions are thread-safe.

// temporaryDirectory + "/zarnel-video-" + id + suffix.
std::string temporaryFilePath(std::string_view temporaryDirectory, std::string_view id,
                              std::string_view suffix);

// Deletes a file; failures are ignored, as clean-up never fails a job.
void removeFileQuietly(const std::string& path);

// Removes the staging folders (see StagingFolder) in downloads that no job
// holds, of this engine or of any other running one: this user's folders
// (not symbolic links) named ".zarnel-<id>", with everything in them.
// Failures are ignored.
void removeUnheldStagingFolders(const std::string& downloads);

// Removes the file at path, if any, when destroyed. Not thread-safe.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

// A job's own folder for the downloader's work, hidden inside the download
// folder (same file system, so the finished file moves with a rename). Each
// job downloading apart keeps one job from taking another's file as already
// downloaded. It is created afresh (an entry already there is never used)
// and held open: every check, move and removal inside it goes through its
// descriptor, so no link planted in its place or inside it leads outside the
// download folder. It is locked for as long as it exists, so that the sweep
// of any engine (removeUnheldStagingFolders) leaves it alone. Removed with
// everything in it (partial files included) when destroyed. Not thread-safe.
class StagingFolder {
 public:
  // Creates downloads/.zarnel-<id>; throws EngineError when it cannot.
  StagingFolder(const std::string& downloads, std::string_view id);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::string& path() const { return path_; }

  // Where a path the downloader reported lies inside the folder ("a.mp4",
  // "sub/a.mp4"), judged by its standardized text; nothing when outside.
  std::optional<std::string> placeOf(const std::string& reported) const;

  // True when the entry at place is a regular file (a link is not).
  bool holdsRegularFile(const std::string& place) const;
  void removeQuietly(const std::string& place) const;

  // Moves the regular file at place to the same relative place in the
  // download folder, never over an existing file ("name (2).ext"...).
  // Returns its name there and, in identity when given, which file it is.
  // Throws EngineError.
  std::string publish(const std::string& place, FileIdentity* identity = nullptr) const;

 private:
  // Constant after construction.
  const std::string name_;
  const std::string path_;
  const OpenFolder downloads_;
  const OpenFolder folder_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_JOB_FILES_H_
