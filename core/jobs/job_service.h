#ifndef ZARNEL_CORE_JOBS_JOB_SERVICE_H_
#define ZARNEL_CORE_JOBS_JOB_SERVICE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/video_job_snapshot.h"

namespace zarnel {

// What the API asks of the jobs: admit one, read them, act on one, forget
// the endings, and whether the tools a job needs are there. The engine's
// one implementation is VideoJobManager; tests answer from memory.
//
// Thread-safety: implementations accept every operation from any thread at
// once. None may wait for a download or a child process: admission only
// queues, cancel only signals, reveal and open start a command without
// waiting for it.
class JobService {
 public:
  virtual ~JobService() = default;

  // True when the yt-dlp a job would run now and ffmpeg are both usable.
  virtual bool toolsReady() const = 0;

  // Admits a job and returns its snapshot. Throws EnginePolicyError when
  // policy refuses it (invalidMode, invalidURL, unsupportedAddress,
  // queueFull) and EngineError, with a sentence for the person, when it
  // cannot be started; nothing is admitted then.
  virtual VideoJobSnapshot enqueue(std::string_view url, std::string_view mode) = 0;

  // The job's snapshot; nothing for an id no job has.
  virtual std::optional<VideoJobSnapshot> snapshot(std::string_view id) = 0;

  // Every job known, active ones first (the running one, then the queued
  // ones in admission order), then the endings, newest first.
  virtual std::vector<VideoJobSnapshot> list() = 0;

  // The same list as the API answers it, toJSONList(list()), in one
  // immutable buffer that callers may hold as long as they like and share:
  // an implementation may hand the same buffer to every caller until a job
  // or the set of jobs changes.
  virtual std::shared_ptr<const std::string> listJSON() = 0;

  // True when a cancel was issued to an active job.
  virtual bool cancel(std::string_view id) = 0;

  // Shows a completed job's file in the file manager; true when that was
  // started (or the file still exists), false for any other job or id.
  virtual bool reveal(std::string_view id) = 0;

  // Opens a completed job's file in the person's default application;
  // answered like reveal.
  virtual bool open(std::string_view id) = 0;

  // Forgets every job that has ended; returns how many.
  virtual size_t clearFinished() = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_JOB_SERVICE_H_
