#ifndef ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_
#define ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_

#include <string>
#include <string_view>

#include "core/server/http_request.h"

namespace zarnel {

// The reason phrase of a status; "Error" for any status the API does not use.
std::string_view reasonPhrase(int status);

// One complete response: the status line, Content-Type (JSON, UTF-8),
// Content-Length, Cache-Control, Connection and X-Content-Type-Options in
// that order, then the extra headers unchanged, the blank line and the body
// (JSON text; empty means no body). Pure.
std::string responseBytes(int status, std::string_view body, const HeaderList& headers);

// {"error":message}, compact UTF-8.
std::string errorBody(std::string_view message);

// Sends what it can of bytes without blocking on a non-blocking socket, with
// MSG_NOSIGNAL. Returns the count sent, or -1 when the peer is gone or the
// socket failed (EAGAIN gives the count so far).
ssize_t sendSome(int fd, std::string_view bytes);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_RESPONSE_WRITER_H_
