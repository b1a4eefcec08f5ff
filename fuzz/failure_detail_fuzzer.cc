// Checks what a failed job shows of a tool's words, on any bytes: valid
// UTF-8, at most kFailureDetailLimit characters, no control character, and
// never the engine's secret (a hex password, as the proxy's), in any ASCII
// case, however the bytes around and inside it are arranged.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/jobs/failure_detail.h"
#include "core/policy/ascii_text.h"
#include "core/policy/unicode_text.h"

namespace {

void check(const std::string& output, const std::string& secret) {
  const std::optional<std::string> detail = zarnel::failureDetail(output, {secret});
  if (!detail) return;
  if (detail->empty() || !zarnel::isValidUTF8(*detail)) std::abort();
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < detail->size()) {
    char32_t c;
    zarnel::decodeUTF8(*detail, &pos, &c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) std::abort();
    ++characters;
  }
  if (characters > zarnel::kFailureDetailLimit) std::abort();
  if (zarnel::asciiLowercase(*detail).find(secret) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A lower-case hex secret of 8 to 40 digits, then the tool's output with
  // the secret spliced in wherever the input says.
  std::string secret;
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(8, 40);
  for (std::size_t i = 0; i < length; ++i) secret += "0123456789abcdef"[in.ConsumeIntegral<uint8_t>() % 16];
  std::string output;
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {
      std::string copy = secret;
      if (in.ConsumeBool()) {
        for (char& c : copy) c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
      }
      output += copy;
    } else {
      output += in.ConsumeRandomLengthString(64);
    }
  }
  check(output, secret);
  return 0;
}
