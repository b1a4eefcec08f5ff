#ifndef ZARNEL_TESTS_SUPPORT_FAKE_TOOL_NETWORK_H_
#define ZARNEL_TESTS_SUPPORT_FAKE_TOOL_NETWORK_H_

#include <set>
#include <string>
#include <string_view>

#include "core/net/tool_network.h"
#include "core/platform/mutex.h"
#include "tests/support/fake_tool_runner.h"

namespace zarnel::testing {

// Plays the tools' proxy in memory. Its address names the job and a fixed
// password, and listens nowhere; a fake tool that "reaches" a forbidden
// destination says so through refuse(), which records the refusal under
// the job named by the address in the tool's options file, as the proxy
// would from the request's credentials. Thread-safe.
class FakeToolNetwork : public ToolNetwork {
 public:
  static constexpr std::string_view kPassword = "f4ke0pr0xy0passw0rd0f0r0tests";

  // "http://<job>:<kPassword>@127.0.0.1:9".
  std::string proxyURL(std::string_view job) const override;
  bool refusedFor(std::string_view job) const override EXCLUDES(mu_);
  void release(std::string_view job) override EXCLUDES(mu_);
  // Nothing reads it: fake tools run in memory, never in a box.
  UniqueFD openDoor() override { return UniqueFD(); }

  // The proxy refuses a destination to the run call: recorded under the
  // user of the proxy address in its options file, if it has one.
  void refuse(const ToolCall& call) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::set<std::string, std::less<>> refused_ GUARDED_BY(mu_);
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_FAKE_TOOL_NETWORK_H_
