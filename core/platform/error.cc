#include "core/platform/error.h"

#include <string.h>

#include <utility>

namespace zarnel {

EngineError::EngineError(std::string domain, int code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

std::string systemErrorText(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling buffer.
  const char* text = strerror_r(err, buffer, sizeof(buffer));
  return text != nullptr ? std::string(text) : std::string();
}

EngineError errnoError(std::string_view message, int err) {
  std::string description(message);
  description += "：";
  description += systemErrorText(err);
  return EngineError(std::string(kErrorDomain), err, std::move(description));
}

}  // namespace zarnel
