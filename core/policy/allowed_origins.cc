#include <array>
#include <string>

#include "build_config.h"
#include "core/policy/engine_policy.h"
#include "core/policy/unicode_text.h"

namespace zarnel {

namespace {

// Built on first use; a function-local static is initialised once, even
// when the first calls race, and is only read afterwards.
const std::array<std::string, 8>& allowedOrigins() {
  static const std::array<std::string, 8> origins = {
      "https://" + std::string(kWebsiteHost),
      "https://www." + std::string(kWebsiteHost),
      "http://localhost:3000",
      "http://127.0.0.1:3000",
      "http://localhost:5173",
      "http://127.0.0.1:5173",
      "http://localhost:8766",
      "http://127.0.0.1:8766",
  };
  return origins;
}

}  // namespace

namespace EnginePolicy {

bool isAllowedOrigin(std::string_view origin) {
  const std::string lowered = unicodeLowercase(origin);
  for (const std::string& allowed : allowedOrigins()) {
    if (lowered == allowed) return true;
  }
  return false;
}

}  // namespace EnginePolicy
}  // namespace zarnel
