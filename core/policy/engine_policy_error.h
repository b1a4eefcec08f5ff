#ifndef ZARNEL_CORE_POLICY_ENGINE_POLICY_ERROR_H_
#define ZARNEL_CORE_POLICY_ENGINE_POLICY_ERROR_H_

#include <string_view>

#include "core/platform/error.h"

namespace zarnel {

// The policy errors. description() is the case's Chinese message, byte
// for byte. Two errors are equal when their cases are equal.
class EnginePolicyError : public EngineError {
 public:
  enum Case { invalidURL, unsupportedAddress, invalidMode, queueFull, urlTooLong };

  explicit EnginePolicyError(Case c);

  Case errorCase() const { return case_; }
  static std::string_view message(Case c);

  bool operator==(const EnginePolicyError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_ENGINE_POLICY_ERROR_H_
