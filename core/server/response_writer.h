#ifndef ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_
#define ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zarnel {

// The reason phrase of the status line: "OK", "Accepted", "No Content",
// "Bad Request", "Forbidden", "Not Found", "Method Not Allowed", "Conflict",
// "Service Unavailable", and "Error" for any other status.
std::string_view reasonPhrase(int status);

// A whole HTTP/1.1 response: the status line, Content-Type, Content-Length
// (of body, also when withBody is false, as for HEAD), headers (each line
// ending in CR LF), the empty line, then body when withBody. Pure.
std::string frameResponse(int status, std::string_view contentType, std::string_view body,
                          std::string_view headers, bool withBody = true);

// Sends what it can of bytes without blocking on a non-blocking socket, with
// MSG_NOSIGNAL. Returns the count sent, or -1 when the peer is gone or the
// socket failed (EAGAIN gives the count so far).
ssize_t sendSome(int fd, std::string_view bytes);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_
