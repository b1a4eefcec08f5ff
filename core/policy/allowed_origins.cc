#include <array>
#include <charconv>
#include <string>

#include "build_config.h"
#include "core/policy/engine_policy.h"
#include "core/policy/unicode_text.h"

namespace zarnel {

namespace {

// Built on first use; a function-local static is initialised once, even
// when the first calls race, and is only read afterwards.
const std::array<std::string, 6>& fixedOrigins() {
  static const std::array<std::string, 6> origins = {
      "https://" + std::string(kWebsiteHost),
      "https://www." + std::string(kWebsiteHost),
      "http://localhost:3000",
      "http://127.0.0.1:3000",
      "http://localhost:5173",
      "http://127.0.0.1:5173",
  };
  return origins;
}

// True when origin is http://127.0.0.1:<port> or http://localhost:<port>,
// the port written as the browser writes it (decimal, no leading zero).
bool isPageOrigin(std::string_view origin, uint16_t port) {
  char digits[8];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  const std::string_view number(digits, static_cast<size_t>(end - digits));
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (origin.size() == host.size() + number.size() && origin.starts_with(host) &&
        origin.ends_with(number)) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace EnginePolicy {

bool isAllowedOrigin(std::string_view origin, uint16_t pagePort) {
  const std::string lowered = unicodeLowercase(origin);
  for (const std::string& allowed : fixedOrigins()) {
    if (lowered == allowed) return true;
  }
  return pagePort != 0 && isPageOrigin(lowered, pagePort);
}

}  // namespace EnginePolicy
}  // namespace zarnel
