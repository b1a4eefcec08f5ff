#ifndef ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_
#define ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace zarnel {

// The reason phrase of the status line: "OK", "Accepted", "No Content",
// "Bad Request", "Forbidden", "Not Found", "Method Not Allowed", "Conflict",
// "Service Unavailable", and "Error" for any other status.
std::string_view reasonPhrase(int status);

// One HTTP/1.1 response as it is sent: its own head, then a body that is
// immutable and may be shared by every connection sending the same bytes
// (the job list), so that a client that reads slowly holds no copy of it.
struct FramedResponse {
  // The status line, the headers and the empty line.
  std::string head;
  // Null for none.
  std::shared_ptr<const std::string> body;

  size_t size() const { return head.size() + (body ? body->size() : 0); }
  // head then body, in one string.
  std::string bytes() const;
};

// A whole HTTP/1.1 response: the status line, Content-Type, Content-Length
// (of body, also when withBody is false, as for HEAD), headers (each line
// ending in CR LF), the empty line, then body when withBody. body may be
// null for an empty one. Pure.
FramedResponse frameResponse(int status, std::string_view contentType,
                             std::shared_ptr<const std::string> body, std::string_view headers,
                             bool withBody = true);

// Sends what it can of response's bytes from offset sent on, without
// blocking on a non-blocking socket, with MSG_NOSIGNAL. Returns the count
// sent, or -1 when the peer is gone or the socket failed (EAGAIN gives the
// count so far).
ssize_t sendSome(int fd, const FramedResponse& response, size_t sent);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_
