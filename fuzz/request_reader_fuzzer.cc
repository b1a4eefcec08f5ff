// Reads arbitrary bytes as one request three ways and checks that they
// agree: fed to RequestReader one byte per receive, all at once (the
// receives of a peer that sent everything together), and in pieces whose
// sizes the input itself decides. Accepted requests must satisfy the
// framing's promises.
//
// One byte per receive is the reference: no byte then arrives together with
// the end of the head, and the head limit is met exactly at its size. Other
// readings may differ from it only where the framing says so: bytes beyond
// the declared body that arrive with the end of the head are refused, and a
// head longer than the limit is found when one receive straddles the limit.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/policy/ascii_text.h"
#include "core/policy/unicode_text.h"
#include "core/server/http_request.h"
#include "core/server/request_reader.h"

using zarnel::HTTPRequest;
using zarnel::RequestReader;

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

struct Reading {
  std::optional<HTTPRequest> request;
  std::size_t consumed = 0;
};

bool same(const Reading& a, const Reading& b) {
  const HTTPRequest& x = *a.request;
  const HTTPRequest& y = *b.request;
  return a.consumed == b.consumed && x.method == y.method && x.path == y.path &&
         x.headers == y.headers && x.body == y.body;
}

void checkPromises(const Reading& reading, std::string_view bytes) {
  const HTTPRequest& r = *reading.request;
  if (r.path.empty() || r.path.find('?') != std::string::npos) std::abort();
  if (r.body.size() > zarnel::kBodyLimit) std::abort();
  if (r.headers.count("transfer-encoding")) std::abort();
  if (!zarnel::isValidUTF8(r.method) || !zarnel::isValidUTF8(r.path)) std::abort();
  for (const auto& [name, value] : r.headers) {
    if (zarnel::asciiLowercase(name) != name || !zarnel::isValidUTF8(name)) std::abort();
    if (zarnel::trimSpacesAndTabs(value) != value || !zarnel::isValidUTF8(value)) std::abort();
  }
  auto length = r.headers.find("content-length");
  const long long declared =
      length == r.headers.end() ? 0 : zarnel::framing::parseInteger(length->second).value_or(-1);
  if (declared != static_cast<long long>(r.body.size())) std::abort();
  // The head up to its first blank line and the body, not a byte more.
  const std::size_t headEnd = bytes.find(kEndOfHead);
  if (headEnd == std::string_view::npos) std::abort();
  if (reading.consumed != headEnd + kEndOfHead.size() + r.body.size()) std::abort();
  if (bytes.substr(reading.consumed - r.body.size(), r.body.size()) != r.body) std::abort();
}

// Feeds bytes as a socket would deliver them: everything the peer sent, in
// receives of pieceSize bytes (0: all at once; kChosen: sizes drawn from
// seed), then end of stream.
constexpr std::size_t kChosen = ~std::size_t{0};

Reading read(std::string_view bytes, std::size_t pieceSize, std::uint64_t seed = 0) {
  Reading reading;
  RequestReader reader;
  std::uint64_t rng = seed * 0x9E3779B97F4A7C15ull + 1;
  while (reader.state() == RequestReader::State::kReading) {
    if (bytes.empty()) {
      reader.fail();
      break;
    }
    std::size_t take = pieceSize == 0 ? bytes.size() : pieceSize;
    if (pieceSize == kChosen) {
      rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
      take = 1 + rng % (rng & 1 ? 8 : rng & 2 ? 512 : 8192);
    }
    if (take > bytes.size()) take = bytes.size();
    const std::size_t used = reader.feed(bytes.substr(0, take));
    if (used > take) std::abort();
    // A reader still reading takes every byte handed to it; one that
    // stopped may leave the rest with the caller.
    if (used < take && reader.state() == RequestReader::State::kReading) std::abort();
    bytes.remove_prefix(used);
    reading.consumed += used;
  }
  if (reader.nextReceiveSize() != 0) std::abort();
  if (reader.state() == RequestReader::State::kDone) reading.request = reader.takeRequest();
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::uint64_t seed = 0;
  for (std::size_t i = 0; i < size && i < 16; ++i) seed = seed * 131 + data[i];

  const std::size_t headEnd = bytes.find(kEndOfHead);
  const bool headOverLimit =
      headEnd == std::string_view::npos || headEnd + kEndOfHead.size() > zarnel::kHeadLimit;
  const Reading reference = read(bytes, 1);
  if (reference.request) {
    checkPromises(reference, bytes);
    if (headOverLimit) std::abort();
  }
  // Nothing beyond the request: no receive can carry surplus with the head.
  const bool nothingBeyond = reference.request && reference.consumed == bytes.size();

  for (const Reading& other : {read(bytes, 0), read(bytes, kChosen, seed)}) {
    if (other.request) {
      checkPromises(other, bytes);
      if (reference.request ? !same(other, reference) : !headOverLimit) std::abort();
    } else if (nothingBeyond) {
      std::abort();
    }
  }
  return 0;
}
