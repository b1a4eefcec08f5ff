#ifndef ZARNEL_TESTS_SUPPORT_FAKE_JOB_SERVICE_H_
#define ZARNEL_TESTS_SUPPORT_FAKE_JOB_SERVICE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/job_service.h"
#include "core/platform/mutex.h"

namespace zarnel::testing {

// Jobs in memory, for the API without a registry: answers from the jobs it
// is given and records every call ("enqueue <url> <mode>", "snapshot <id>",
// "list" (for listJSON too), "cancel <id>", "reveal <id>", "open <id>",
// "clear"; toolsReady is not recorded). No job ever runs.
//
// Thread-safe: the server's event loops call it at once.
class FakeJobService final : public JobService {
 public:
  // What enqueue does after recording the call; the default admits a queued
  // job "job-<n>" (n counting from 1) with the URL and, when the mode is a
  // known one, that mode, and keeps it.
  using Admit = std::function<VideoJobSnapshot(std::string_view url, std::string_view mode)>;

  void setToolsReady(bool ready) EXCLUDES(mu_);
  void setAdmit(Admit admit) EXCLUDES(mu_);
  // What cancel, reveal and open answer for a job it keeps (false for an id
  // it does not know); false until set.
  void setActionsSucceed(bool succeed) EXCLUDES(mu_);
  // Keeps job, after those kept before: list() answers in this order.
  void add(VideoJobSnapshot job) EXCLUDES(mu_);

  std::vector<std::string> calls() const EXCLUDES(mu_);

  bool toolsReady() const override EXCLUDES(mu_);
  VideoJobSnapshot enqueue(std::string_view url, std::string_view mode) override EXCLUDES(mu_);
  std::optional<VideoJobSnapshot> snapshot(std::string_view id) override EXCLUDES(mu_);
  std::vector<VideoJobSnapshot> list() override EXCLUDES(mu_);
  // Recorded as "list" too; a new buffer on every call, unless one was set.
  std::shared_ptr<const std::string> listJSON() override EXCLUDES(mu_);
  // What listJSON() answers from now on, whatever the jobs.
  void setListJSON(std::shared_ptr<const std::string> json) EXCLUDES(mu_);
  bool cancel(std::string_view id) override EXCLUDES(mu_);
  bool reveal(std::string_view id) override EXCLUDES(mu_);
  bool open(std::string_view id) override EXCLUDES(mu_);
  // Forgets the jobs that are not active.
  size_t clearFinished() override EXCLUDES(mu_);

 private:
  bool act(std::string_view name, std::string_view id) EXCLUDES(mu_);
  bool knows(std::string_view id) const REQUIRES(mu_);

  mutable Mutex mu_;
  bool toolsReady_ GUARDED_BY(mu_) = false;
  bool actionsSucceed_ GUARDED_BY(mu_) = false;
  Admit admit_ GUARDED_BY(mu_);
  int admitted_ GUARDED_BY(mu_) = 0;
  std::vector<VideoJobSnapshot> jobs_ GUARDED_BY(mu_);
  std::shared_ptr<const std::string> listJSON_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_FAKE_JOB_SERVICE_H_
