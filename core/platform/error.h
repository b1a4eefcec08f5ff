#ifndef ZARNEL_CORE_PLATFORM_ERROR_H_
#define ZARNEL_CORE_PLATFORM_ERROR_H_

#include <exception>
#include <string>
#include <string_view>

namespace zarnel {

// Domain of the engine's own errors.
inline constexpr std::string_view kErrorDomain = "ZarnelVideoEngine";

// A failure whose description is a complete sentence meant for a person
// (Chinese for the engine's own errors). Callers show or send description()
// unchanged. Immutable, so safe to share between threads.
class EngineError : public std::exception {
 public:
  EngineError(std::string domain, int code, std::string description);

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  int code_;
  std::string description_;
};

// The system's text for an error number (strerror), thread-safe.
std::string systemErrorText(int err);

// The one place where an error number becomes an error: description is
// message + "：" (U+FF1A) + systemErrorText(err), code is err, domain
// kErrorDomain.
EngineError errnoError(std::string_view message, int err);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_ERROR_H_
