/*
 * Finds which user owns the far end of a local TCP connection by asking the kernel over netlink.
 * loopbackPeerOwner() reads both addresses of the connection, swaps them to describe the peer's
 * socket, sends one request and reads replies until one carries its sequence number. A failed step
 * yields nothing rather than a guess. loopbackPeerOwnersKnown() runs the same lookup on a
 * connection it makes to itself, whose owner is known beforehand.
 */
#include "core/platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/platform/unique_fd.h"

namespace zarnel {
namespace {

struct Lookup {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

int diagnosticsSocket() {
  // One socket per thread, so concurrent callers never read each other's answers.
  thread_local UniqueFD socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return socket.get();
}

}  // namespace

std::optional<uid_t> loopbackPeerOwner(int connection) {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  const int diagnostics = diagnosticsSocket();
  if (diagnostics < 0) return std::nullopt;

  // The peer socket, named from its own side: its source is our peer.
  thread_local unsigned sequence = 0;
  Lookup lookup{};
  lookup.header.nlmsg_len = sizeof(lookup);
  lookup.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  lookup.header.nlmsg_flags = NLM_F_REQUEST;
  lookup.header.nlmsg_seq = ++sequence;
  lookup.request.sdiag_family = AF_INET;
  lookup.request.sdiag_protocol = IPPROTO_TCP;
  lookup.request.idiag_states = ~0U;
  // Ports and addresses stay in network byte order on both sides. For a connection accepted on
  // port 80 from port 40000, the request asks for source 40000 and destination 80.
  lookup.request.id.idiag_sport = peer.sin_port;
  lookup.request.id.idiag_dport = local.sin_port;
  lookup.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  lookup.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  lookup.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  lookup.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diagnostics, &lookup, sizeof(lookup), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(lookup))) {
    return std::nullopt;
  }
  // The kernel answers while sending; an answer to an earlier lookup that
  // was given up is skipped by its sequence number.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    // Never waits: when no answer is queued, the lookup ends with nothing.
    ssize_t n = ::recv(diagnostics, answer, sizeof(answer), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, n);
         message = NLMSG_NEXT(message, n)) {
      if (message->nlmsg_seq != lookup.header.nlmsg_seq) continue;
      // A refusal, such as no matching socket, comes back as an NLMSG_ERROR message with the same
      // sequence number and ends here.
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      inet_diag_msg found;
      std::memcpy(&found, NLMSG_DATA(message), sizeof(found));
      // An answer about another address pair, such as a listener on the same port, is refused, so
      // its owner is never taken for the peer's.
      if (found.id.idiag_sport != peer.sin_port || found.id.idiag_dport != local.sin_port ||
          found.id.idiag_src[0] != peer.sin_addr.s_addr ||
          found.id.idiag_dst[0] != local.sin_addr.s_addr) {
        return std::nullopt;
      }
      return static_cast<uid_t>(found.idiag_uid);
    }
  }
}

bool loopbackPeerOwnersKnown() {
  UniqueFD listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFD client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so bind() picks a free one and getsockname() writes it back for connect().
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!listener.valid() || !client.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return false;
  }
  UniqueFD accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // An empty result never equals a uid, so a failed lookup gives false.
  return accepted.valid() && loopbackPeerOwner(accepted.get()) == ::geteuid();
}

}  // namespace zarnel
