#ifndef ZARNEL_CORE_PLATFORM_SOCKET_OWNER_H_
#define ZARNEL_CORE_PLATFORM_SOCKET_OWNER_H_

#include <sys/types.h>

#include <optional>

namespace zarnel {

// The user who owns the other end of connection, a TCP connection between
// two sockets of this machine over IPv4 (an accepted one on 127.0.0.1, say),
// as the kernel's socket diagnostics (netlink sock_diag, one exact lookup of
// the peer socket) report it. Nothing when the kernel cannot say: the peer
// has already closed, it lives in another network namespace, or socket
// diagnostics are not available.
//
// Thread-safe; each thread keeps one netlink socket for its lookups.
std::optional<uid_t> loopbackPeerOwner(int connection);

// True when this system reports owners at all: a loopback connection made
// for the purpose is found to be this process's own.
bool loopbackPeerOwnersKnown();

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_SOCKET_OWNER_H_
