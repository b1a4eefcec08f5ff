#include "tests/support/fake_tool_network.h"

#include <fstream>
#include <iterator>

namespace zarnel::testing {

std::string FakeToolNetwork::proxyURL(std::string_view job) const {
  return "http://" + std::string(job) + ":" + std::string(kPassword) + "@127.0.0.1:9";
}

bool FakeToolNetwork::refusedFor(std::string_view job) const {
  MutexLock l(&mu_);
  return refused_.contains(job);
}

void FakeToolNetwork::release(std::string_view job) {
  MutexLock l(&mu_);
  if (auto it = refused_.find(job); it != refused_.end()) refused_.erase(it);
}

void FakeToolNetwork::refuse(const ToolCall& call) {
  std::ifstream in(call.optionsFile);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t start = text.find("http://");
  if (start == std::string::npos) return;
  const size_t end = text.find(':', start + 7);
  if (end == std::string::npos) return;
  MutexLock l(&mu_);
  refused_.insert(text.substr(start + 7, end - start - 7));
}

}  // namespace zarnel::testing
