#ifndef ZARNEL_TESTS_SUPPORT_HELD_TOOLS_H_
#define ZARNEL_TESTS_SUPPORT_HELD_TOOLS_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/video_job_manager.h"
#include "tests/support/tool_fixture.h"

namespace zarnel::testing {

// Scripts for the stand-in tools (tests/jobs/fake_tools) with which a test
// holds jobs active: every metadata probe waits until release(), so the
// first job holds the single job queue and the jobs admitted after it stay
// "queued". After release() a probe answers at once and the download fails
// at once. Every run of a stand-in records its pid, so that a test can show
// that none outlives its job; a probe also stops waiting once the folder is
// gone, so that none is left waiting for ever when a test fails early.
//
// Points ZARNEL_FAKE_DIR at its own folder: one at a time per process.
class HeldTools {
 public:
  HeldTools();

  // Lets every probe, waiting or still to come, go on.
  void release();

  // Pids of every run of a stand-in so far.
  std::vector<pid_t> pids() const;
  // Those of pids() that are still this process's children, living or not
  // yet reaped.
  std::vector<pid_t> unfinished() const;

 private:
  TemporaryFolder folder_;
};

// Options without the pauses between attempts.
VideoJobManager::Options withoutPauses();

// Polls, with no time limit of its own, until the job has an ending status
// ("completed", "failed" or "cancelled"), and returns it.
std::string awaitEnding(VideoJobManager& manager, std::string_view id);

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_HELD_TOOLS_H_
