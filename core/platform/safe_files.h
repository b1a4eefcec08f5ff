#ifndef ZARNEL_CORE_PLATFORM_SAFE_FILES_H_
#define ZARNEL_CORE_PLATFORM_SAFE_FILES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/file_identity.h"
#include "core/platform/unique_fd.h"

namespace zarnel {

// File operations for the engine's work files that neither follow a link
// planted in their way nor block on a special file (a FIFO, a device).
// Failures become EngineError through errnoError. Functions are thread-safe.

// Opens path for writing as a new, empty file (mode 0600): an entry of that
// name is removed first, and the name must then be created afresh
// (O_CREAT | O_EXCL | O_NOFOLLOW), so nothing planted there is ever opened.
UniqueFD createFreshFile(const std::string& path);

// Writes all of data to fd.
void writeAll(int fd, std::string_view data);

// The last `limit` bytes of the regular file at path (the whole file when it
// is shorter); nothing when there is none, when it is not a regular file, or
// when it cannot be read. Opens without following a link and without
// blocking, then checks the open file with fstat.
std::optional<std::string> readRegularFileTail(const std::string& path, std::size_t limit);

// Opens the lock file at path, creating it when missing (mode 0600, never
// through a link; it is never removed, so that every process locks the same
// file), and takes its exclusive lock (flock) without waiting. The lock is
// held until the returned descriptor closes; the kernel drops it with the
// process, however the process ends. Nothing when another process holds it.
// Throws EngineError when the file cannot be opened or locked.
std::optional<UniqueFD> holdLockFile(const std::string& path);

// An open folder. Every operation names its entries relative to the
// folder's own descriptor and follows no link, so no link planted in place
// of the folder or of anything inside it leads outside. Not thread-safe.
class OpenFolder {
 public:
  // Opens an existing folder (links in path are the person's and followed).
  static OpenFolder open(const std::string& path);
  // Creates `name` inside this folder (mode 0700) and opens it: an entry of
  // that name that already exists is an error, never used.
  OpenFolder createChild(const std::string& name) const;
  // As createChild, and holds the new folder locked (flock) for as long as
  // the returned folder stays open, so that removeChildUnlessHeld, in this
  // process or any other, leaves it alone. Throws EngineError also when the
  // folder was removed before it could be locked.
  OpenFolder createHeldChild(const std::string& name) const;
  // Opens the folder at `relative` ("a/b"), creating missing folders when
  // create is true; a link on the way is an error.
  OpenFolder descend(std::string_view relative, bool create) const;

  // The identity of the regular file at `relative`; nothing when there is
  // none there (a link, a folder, any other type, or nothing).
  std::optional<FileIdentity> regularFileIdentity(std::string_view relative) const;

  // The names of this folder's entries (no "." or ".."), in no order;
  // none when it cannot be read.
  std::vector<std::string> entries() const;
  // True when the entry at `relative` is a regular file (not a link).
  bool holdsRegularFile(std::string_view relative) const;
  // Removes the entry at `relative` (a link itself, never what it names);
  // failures are ignored, as clean-up never fails a job.
  void removeQuietly(std::string_view relative) const;
  // Removes everything inside this folder; failures are ignored.
  void clear() const;
  // Removes the entry `name` of this folder with everything inside it (a
  // link itself, never what it names); failures are ignored.
  void removeChildTree(const std::string& name) const;
  // Removes the folder `name` of this folder with everything inside it
  // unless a process holds it locked (createHeldChild); it is locked here
  // while it goes, so no process can take it meanwhile. Leaves a link,
  // anything that is not a folder and another user's folder. Returns true
  // when it was removed; failures are ignored.
  bool removeChildUnlessHeld(const std::string& name) const;

  // Moves the regular file at `relative` into `target` under `name`, never
  // replacing an entry there: when the name is taken, "stem (2).ext",
  // "stem (3).ext"... Returns the name used and, in moved when given, the
  // identity of the file moved. Throws EngineError.
  std::string moveInto(std::string_view relative, const OpenFolder& target,
                       const std::string& name, FileIdentity* moved = nullptr) const;

  int fd() const { return fd_.get(); }

 private:
  explicit OpenFolder(UniqueFD fd) : fd_(std::move(fd)) {}

  UniqueFD fd_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_SAFE_FILES_H_
