#include "tests/support/fake_job_service.h"

#include <algorithm>
#include <utility>

#include "core/policy/video_mode.h"

namespace zarnel::testing {

void FakeJobService::setToolsReady(bool ready) {
  MutexLock lock(&mu_);
  toolsReady_ = ready;
}

void FakeJobService::setAdmit(Admit admit) {
  MutexLock lock(&mu_);
  admit_ = std::move(admit);
}

void FakeJobService::setActionsSucceed(bool succeed) {
  MutexLock lock(&mu_);
  actionsSucceed_ = succeed;
}

void FakeJobService::add(VideoJobSnapshot job) {
  MutexLock lock(&mu_);
  jobs_.push_back(std::move(job));
}

std::vector<std::string> FakeJobService::calls() const {
  MutexLock lock(&mu_);
  return calls_;
}

bool FakeJobService::toolsReady() const {
  MutexLock lock(&mu_);
  return toolsReady_;
}

VideoJobSnapshot FakeJobService::enqueue(std::string_view url, std::string_view mode) {
  Admit admit;
  {
    MutexLock lock(&mu_);
    calls_.push_back("enqueue " + std::string(url) + " " + std::string(mode));
    admit = admit_;
  }
  // Outside mu_: an admission of the test's may throw or call back.
  if (admit) return admit(url, mode);
  MutexLock lock(&mu_);
  VideoJobSnapshot job = VideoJobSnapshot::make("job-" + std::to_string(++admitted_),
                                                videoModeFromRaw(mode).value_or(VideoMode::mp4));
  job.url = std::string(url);
  jobs_.push_back(job);
  return job;
}

std::optional<VideoJobSnapshot> FakeJobService::snapshot(std::string_view id) {
  MutexLock lock(&mu_);
  calls_.push_back("snapshot " + std::string(id));
  for (const VideoJobSnapshot& job : jobs_) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

std::vector<VideoJobSnapshot> FakeJobService::list() {
  MutexLock lock(&mu_);
  calls_.push_back("list");
  return jobs_;
}

std::shared_ptr<const std::string> FakeJobService::listJSON() {
  MutexLock lock(&mu_);
  calls_.push_back("list");
  if (listJSON_) return listJSON_;
  return std::make_shared<const std::string>(toJSONList(jobs_));
}

void FakeJobService::setListJSON(std::shared_ptr<const std::string> json) {
  MutexLock lock(&mu_);
  listJSON_ = std::move(json);
}

bool FakeJobService::cancel(std::string_view id) { return act("cancel", id); }
bool FakeJobService::reveal(std::string_view id) { return act("reveal", id); }
bool FakeJobService::open(std::string_view id) { return act("open", id); }

size_t FakeJobService::clearFinished() {
  MutexLock lock(&mu_);
  calls_.push_back("clear");
  return std::erase_if(jobs_, [](const VideoJobSnapshot& job) { return !isActive(job.status); });
}

bool FakeJobService::act(std::string_view name, std::string_view id) {
  MutexLock lock(&mu_);
  calls_.push_back(std::string(name) + " " + std::string(id));
  return actionsSucceed_ && knows(id);
}

bool FakeJobService::knows(std::string_view id) const {
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [&](const VideoJobSnapshot& job) { return job.id == id; });
}

}  // namespace zarnel::testing
