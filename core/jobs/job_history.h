#ifndef ZARNEL_CORE_JOBS_JOB_HISTORY_H_
#define ZARNEL_CORE_JOBS_JOB_HISTORY_H_

#include <vector>

#include "core/jobs/video_job_snapshot.h"

namespace zarnel {

// Where the registry keeps its jobs across runs of the engine (production:
// JobHistoryFile). Tests keep them in memory.
//
// Thread-safety: the registry calls load() once, at its construction, and
// save() from one thread at a time.
class JobHistory {
 public:
  virtual ~JobHistory() = default;

  // The jobs the last save() kept, in its order. Never throws and never
  // stops the engine: what cannot be read counts as no jobs.
  virtual std::vector<VideoJobSnapshot> load() = 0;

  // Keeps jobs (listing order: active first, then endings newest first) in
  // place of what was kept. Throws EngineError when it cannot; what was kept
  // before then stays whole.
  virtual void save(const std::vector<VideoJobSnapshot>& jobs) = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_JOB_HISTORY_H_
