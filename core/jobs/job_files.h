#ifndef ZARNEL_CORE_JOBS_JOB_FILES_H_
#define ZARNEL_CORE_JOBS_JOB_FILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnel {

// File-system helpers of the job pipeline. Free functions are thread-safe.

// temporaryDirectory + "/zarnel-video-" + id + suffix.
std::string temporaryFilePath(std::string_view temporaryDirectory, std::string_view id,
                              std::string_view suffix);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// Writes data as the whole content of a new file at path (mode 0600,
// replacing a file of that name, never following a symbolic link); throws
// EngineError when it cannot.
void writeWholeFile(const std::string& path, std::string_view data);

// Deletes a file; failures are ignored, as clean-up never fails a job.
void removeFileQuietly(const std::string& path);

// Moves the file at source into folder under its own name, never replacing
// an existing file: when the name is taken, "name (2).ext", "name (3).ext"...
// Returns the final path; throws EngineError when it cannot move it.
std::string moveWithoutReplacing(const std::string& source, const std::string& folder);

// downloads + "/.zarnel-" + id: a job's staging folder (see StagingFolder).
std::string stagingFolderPath(std::string_view downloads, std::string_view id);

// The ids of the staging folders in downloads: folders (not symbolic links)
// of this user named ".zarnel-<id>". Nothing when downloads cannot be read.
std::vector<std::string> stagingFolderIds(const std::string& downloads);

// Removes a staging folder with everything in it; failures are ignored.
void removeStagingFolder(std::string_view downloads, std::string_view id);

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
// downloaded. Removed with everything in it (partial files included) when
// destroyed. Not thread-safe.
class StagingFolder {
 public:
  // Creates downloads/.zarnel-<id>; throws EngineError when it cannot.
  StagingFolder(const std::string& downloads, std::string_view id);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_JOB_FILES_H_
