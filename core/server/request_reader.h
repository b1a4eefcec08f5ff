#ifndef ZARNEL_CORE_SERVER_REQUEST_READER_H_
#define ZARNEL_CORE_SERVER_REQUEST_READER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/server/http_request.h"

namespace zarnel {

// Framing limits of one request.
inline constexpr size_t kHeadReceiveSize = 4096;
inline constexpr size_t kHeadLimit = 65536;
inline constexpr size_t kBodyLimit = 65536;
inline constexpr size_t kBodyReceiveSize = 4096;

// Reads one request from the bytes of successive receives, fed by an event
// loop as data arrives.
//
// While reading the head it asks for 4096 bytes per receive, refuses once
// 65,536 bytes or more are buffered without CR LF CR LF, and searches for the
// end of head after every receive. The body is then read in receives of
// min(missing, 4096) bytes; bytes beyond the declared length that arrived
// together with the head are refused. Memory stays below the head limit plus
// one receive, plus the body limit.
//
// Not thread-safe; one reader per connection.
class RequestReader {
 public:
  enum class State { kReading, kDone, kFailed };

  State state() const { return state_; }

  // Bytes the next receive should ask for; 0 once done or failed.
  size_t nextReceiveSize() const;

  // Hands over the bytes of one or more receives. The bytes are consumed in
  // pieces of at most nextReceiveSize(), each taken as one receive, until the
  // reader is done or failed; returns how many were consumed (the rest stay
  // with the caller, as they would stay unread in the socket).
  size_t feed(std::string_view bytes);

  // The peer closed, a receive failed or timed out: the request is refused.
  void fail();

  // The request, once state() is kDone; moves it out.
  HTTPRequest takeRequest();

  // Bytes of memory the unfinished request holds.
  size_t bufferedBytes() const { return buffer_.capacity(); }

 private:
  void receive(std::string_view piece);
  void parseHead(size_t headEnd);

  State state_ = State::kReading;
  bool headComplete_ = false;
  // Until the head is complete: everything received. Then: the body.
  std::string buffer_;
  size_t declaredLength_ = 0;
  HTTPRequest request_;
};

// Parts of the framing, exposed for tests.
namespace framing {
// A signed decimal ("+"/"-" then ASCII digits) within 64 bits.
std::optional<long long> parseInteger(std::string_view text);
// The target up to its first "?", by the rule: the first non-empty run of
// characters other than "?", else "/".
std::string pathOfTarget(std::string_view target);
}  // namespace framing

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_REQUEST_READER_H_
