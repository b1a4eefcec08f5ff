#ifndef ZARNEL_CORE_NET_DIGEST_H_
#define ZARNEL_CORE_NET_DIGEST_H_

#include <string>
#include <string_view>

namespace zarnel {

// The SHA-256 digest of data as 64 lower-case hex digits, computed by
// libcrypto. Pure and thread-safe; like any allocation, throws
// std::bad_alloc if libcrypto runs out of memory.
std::string sha256Hex(std::string_view data);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_DIGEST_H_
