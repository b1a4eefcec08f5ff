#ifndef ZARNEL_CORE_NET_DIGEST_H_
#define ZARNEL_CORE_NET_DIGEST_H_

#include <string>
#include <string_view>

namespace zarnel {

// The SHA-256 digest of data as 64 lower-case hex digits, computed by
// libcrypto. Pure and thread-safe; like any allocation, throws
// std::bad_alloc if libcrypto runs out of memory.
std::string sha256Hex(std::string_view data);

// The SHA-512 digest of data in the Subresource Integrity form that npm
// publishes for its packages: "sha512-" and the digest in standard Base64.
// Pure and thread-safe; throws std::bad_alloc like sha256Hex.
std::string sha512Integrity(std::string_view data);

// True when text has the form sha256Hex gives: 64 lower-case hex digits.
// Pure.
bool isSHA256Hex(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_DIGEST_H_
