#ifndef ZARNEL_CORE_NET_SHA256_H_
#define ZARNEL_CORE_NET_SHA256_H_

#include <string>
#include <string_view>

namespace zarnel {

// The SHA-256 digest of data as 64 lower-case hex digits. Pure.
std::string sha256Hex(std::string_view data);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_SHA256_H_
