// Cost of learning who owns the other end of a loopback connection (the
// server asks it once per accepted connection), against the reference of
// one loopback connection accepted and closed, the work every connection
// costs the server anyway.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/platform/socket_owner.h"
#include "core/platform/unique_fd.h"

namespace {

using zarnel::UniqueFD;

struct Loopback {
  UniqueFD listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  Loopback() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener.get(), 64);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  }
  // A fresh connection: the client's end and the accepted one.
  std::pair<UniqueFD, UniqueFD> connection() {
    UniqueFD client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    UniqueFD accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(client), std::move(accepted)};
  }
};

void BM_ConnectAcceptClose(benchmark::State& state) {
  Loopback loopback;
  for (auto _ : state) benchmark::DoNotOptimize(loopback.connection());
}
BENCHMARK(BM_ConnectAcceptClose);

void BM_OwnerLookup(benchmark::State& state) {
  Loopback loopback;
  auto [client, accepted] = loopback.connection();
  for (auto _ : state) benchmark::DoNotOptimize(zarnel::loopbackPeerOwner(accepted.get()));
}
BENCHMARK(BM_OwnerLookup);

}  // namespace
