#ifndef ZARNEL_CORE_NET_DIGEST_H_
#define ZARNEL_CORE_NET_DIGEST_H_

#include <string>
#include <string_view>

namespace zarnel {

// The SHA-256 digest of data as 64 lower-case hex digits, computed by
// libcrypto. Pure and thread-safe; like any allocation, throws
// std::bad_alloc if libcrypto runs out of memory.
std::string sha256Hex(std::string_view data);

// True when text has the form sha256Hex gives: 64 lower-case hex digits.
// Pure.
bool isSHA256Hex(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_DIGEST_H_
