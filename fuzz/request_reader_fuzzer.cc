// Reads arbitrary bytes as one request three ways and checks they agree:
// through a socket pair into the blocking readRequest, fed to the incremental
// RequestReader all at once, and fed in pieces whose sizes the input itself
// decides. Accepted requests must satisfy the framing's promises.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/server/http_request.h"
#include "core/server/request_reader.h"

using zarnel::HTTPRequest;
using zarnel::RequestReader;

namespace {

bool same(const HTTPRequest& a, const HTTPRequest& b) {
  return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

void checkPromises(const HTTPRequest& r) {
  if (r.path.empty() || r.path.find('?') != std::string::npos) std::abort();
  if (r.body.size() > zarnel::kBodyLimit) std::abort();
  if (r.headers.count("transfer-encoding")) std::abort();
  for (const auto& [name, value] : r.headers) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                           value.back() == '\t')) {
      std::abort();
    }
  }
  auto length = r.headers.find("content-length");
  const long long declared =
      length == r.headers.end() ? 0 : zarnel::framing::parseInteger(length->second).value_or(-1);
  if (declared != static_cast<long long>(r.body.size())) std::abort();
}

// Feeds bytes as the socket would deliver them: everything the peer sent,
// then end of stream.
std::optional<HTTPRequest> feedAll(std::string_view bytes, std::size_t pieceSeed) {
  RequestReader reader;
  std::uint64_t rng = pieceSeed * 0x9E3779B97F4A7C15ull + 1;
  while (reader.state() == RequestReader::State::kReading) {
    if (bytes.empty()) {
      reader.fail();
      break;
    }
    std::size_t take = bytes.size();
    if (pieceSeed != 0) {
      rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
      take = 1 + rng % (rng & 1 ? 8 : 512);
      if (take > bytes.size()) take = bytes.size();
    }
    const std::size_t used = reader.feed(bytes.substr(0, take));
    if (used > take) std::abort();
    // A reader still reading takes every byte of a piece within its
    // receive size; one that stopped may leave the rest.
    if (used < take && reader.state() == RequestReader::State::kReading) std::abort();
    bytes.remove_prefix(used);
    if (used == 0 && reader.state() == RequestReader::State::kReading) std::abort();
  }
  if (reader.nextReceiveSize() != 0) std::abort();
  if (reader.state() != RequestReader::State::kDone) return std::nullopt;
  return reader.takeRequest();
}

std::optional<HTTPRequest> throughSocket(std::string_view bytes) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int size = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(sv[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();  // the fuzzer's -max_len keeps inputs below the buffer
    sent += static_cast<std::size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  std::optional<HTTPRequest> r = zarnel::readRequest(sv[1]);
  close(sv[0]);
  close(sv[1]);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<HTTPRequest> whole = feedAll(bytes, 0);
  const std::optional<HTTPRequest> socket = throughSocket(bytes);
  // A unix stream socket hands back up to the asked size per receive: the
  // same pieces as feeding all at once.
  if (whole.has_value() != socket.has_value()) std::abort();
  if (whole && !same(*whole, *socket)) std::abort();
  if (whole) checkPromises(*whole);

  // Piece sizes from the input: results may differ only where the framing
  // says so (bytes arriving with the head, the head limit), so compare the
  // requests both ways accept.
  std::size_t seed = 0;
  for (std::size_t i = 0; i < size && i < 16; ++i) seed = seed * 131 + data[i];
  const std::optional<HTTPRequest> pieces = feedAll(bytes, seed | 1);
  if (pieces) checkPromises(*pieces);
  if (pieces && whole && !same(*pieces, *whole)) std::abort();
  return 0;
}
