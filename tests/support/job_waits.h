#ifndef ZARNEL_TESTS_SUPPORT_JOB_WAITS_H_
#define ZARNEL_TESTS_SUPPORT_JOB_WAITS_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/jobs/video_job_manager.h"

namespace zarnel::testing {

// Polls cond every few milliseconds until it holds; false when limit passed
// first.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

bool isEnding(JobStatus status);

// The job's snapshot once it has ended; a test failure (and the last
// snapshot) when it does not end within limit.
VideoJobSnapshot waitForEnding(VideoJobManager& manager, const std::string& id,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Stops the registry cleanly (active jobs are ended, see shutdown()) and
// drops the caller's reference, then waits until no one holds it (a job's
// work item, the history's writer): the registry is gone, no pipeline runs
// and none will.
void releaseAndWait(std::shared_ptr<VideoJobManager>& manager);

// What a job may leave behind and must not: entries of the temporary folder,
// and staging folders (".zarnel-*") in the download folder.
std::vector<std::string> workFilesLeft(const std::string& downloads,
                                       const std::string& temporaryDirectory);

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_JOB_WAITS_H_
