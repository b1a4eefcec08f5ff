#ifndef ZARNEL_CORE_NET_BASE64_H_
#define ZARNEL_CORE_NET_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace zarnel {

// Standard Base64 with padding, both ways. Decoding gives nothing for any
// other text (a length that is not a multiple of 4, a character outside the
// alphabet, padding anywhere but at the end). Pure and thread-safe.
std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_BASE64_H_
