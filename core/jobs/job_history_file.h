#ifndef ZARNEL_CORE_JOBS_JOB_HISTORY_FILE_H_
#define ZARNEL_CORE_JOBS_JOB_HISTORY_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/job_history.h"
#include "core/platform/unique_fd.h"

namespace zarnel {

// The jobs kept in one JSON file, {"version":1,"jobs":[job, ...]}, each job
// in the form of the API's answers.
//
// Thread-safety: as JobHistory; the path is constant after construction.
// holdExclusively() is called before the object is shared, if at all.
class JobHistoryFile final : public JobHistory {
 public:
  // Most bytes the file may hold; a bigger one is not the engine's.
  static constexpr size_t kSizeLimit = 32 << 20;

  explicit JobHistoryFile(std::string path);

  // A missing file is an empty history. A file that cannot be read, is not
  // a regular file, is larger than kSizeLimit or does not hold jobs in the
  // form above (one bad job is enough; ids must be unique) is set aside,
  // renamed to setAsideName(path, now), and the history is empty.
  std::vector<VideoJobSnapshot> load() override;

  // Creates the file's folder and its missing parents (mode 0700), then
  // replaces the file atomically (replaceFileAtomically: mode 0600).
  void save(const std::vector<VideoJobSnapshot>& jobs) override;

  // Takes the history for this object's life, so that no second engine of
  // this user, in this process or another, writes its own jobs over this
  // one's (each would keep the other's running jobs as interrupted): an
  // exclusive lock on path + ".lock", made with the history's folder when
  // missing. False when another holder has it. When no lock can be made
  // there (a folder that cannot be written, a file system without locks),
  // true: the history is then kept as before, without the guard.
  bool holdExclusively();

  // path + ".broken-" + the time as 20260102T030405.678Z. Pure.
  static std::string setAsideName(std::string_view path, UTCTime time);

 private:
  // Constant after construction.
  const std::string path_;
  // Set by holdExclusively(); closing it lets the lock go.
  UniqueFD lock_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_JOB_HISTORY_FILE_H_
