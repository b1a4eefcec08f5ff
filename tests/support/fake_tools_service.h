#ifndef ZARNEL_TESTS_SUPPORT_FAKE_TOOLS_SERVICE_H_
#define ZARNEL_TESTS_SUPPORT_FAKE_TOOLS_SERVICE_H_

#include <string>
#include <vector>

#include "core/platform/mutex.h"
#include "core/tools/tools_service.h"

namespace zarnel::testing {

// A tool keeper in memory, for the API without one: records every call
// ("check", "remove", "channel:<name>"; status() is not recorded). A check
// it starts stays "checking" until finishCheck(); while one runs,
// requestCheck, removeManagedCopy and setChannel answer false and change
// nothing. A removal sets the yt-dlp's source to "bundled"; a switch of
// channel sets the channel and starts a check.
//
// Thread-safe: the server's event loops call it at once.
class FakeToolsService final : public ToolsService {
 public:
  // The status until a call changes it; the default is ToolsStatus's.
  explicit FakeToolsService(ToolsStatus status = {});

  // Ends the check that runs: the state goes back to "idle".
  void finishCheck() EXCLUDES(mu_);

  std::vector<std::string> calls() const EXCLUDES(mu_);

  ToolsStatus status() const override EXCLUDES(mu_);
  bool requestCheck() override EXCLUDES(mu_);
  bool removeManagedCopy() override EXCLUDES(mu_);
  bool setChannel(ReleaseChannel channel) override EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  ToolsStatus status_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_FAKE_TOOLS_SERVICE_H_
