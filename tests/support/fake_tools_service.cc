#include "tests/support/fake_tools_service.h"

#include <utility>

namespace zarnel::testing {

FakeToolsService::FakeToolsService(ToolsStatus status) : status_(std::move(status)) {}

void FakeToolsService::finishCheck() {
  MutexLock lock(&mu_);
  status_.state = KeeperState::idle;
}

std::vector<std::string> FakeToolsService::calls() const {
  MutexLock lock(&mu_);
  return calls_;
}

ToolsStatus FakeToolsService::status() const {
  MutexLock lock(&mu_);
  return status_;
}

bool FakeToolsService::requestCheck() {
  MutexLock lock(&mu_);
  calls_.push_back("check");
  if (status_.state == KeeperState::checking) return false;
  status_.state = KeeperState::checking;
  return true;
}

bool FakeToolsService::removeManagedCopy() {
  MutexLock lock(&mu_);
  calls_.push_back("remove");
  if (status_.state == KeeperState::checking) return false;
  status_.ytDlp.source = ToolSource::bundled;
  return true;
}

bool FakeToolsService::setChannel(ReleaseChannel channel) {
  MutexLock lock(&mu_);
  calls_.push_back("channel:" + std::string(releaseChannelText(channel)));
  if (status_.state == KeeperState::checking) return false;
  status_.channel = channel;
  status_.state = KeeperState::checking;
  return true;
}

}  // namespace zarnel::testing
