#include "core/server/response_writer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <utility>

namespace zarnel {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string FramedResponse::bytes() const {
  std::string out = head;
  if (body) out += *body;
  return out;
}

FramedResponse frameResponse(int status, std::string_view contentType,
                             std::shared_ptr<const std::string> body, std::string_view headers,
                             bool withBody) {
  FramedResponse out;
  out.head.reserve(128 + headers.size());
  out.head += "HTTP/1.1 ";
  out.head += std::to_string(status);
  out.head += ' ';
  out.head += reasonPhrase(status);
  out.head += "\r\nContent-Type: ";
  out.head += contentType;
  out.head += "\r\nContent-Length: ";
  out.head += std::to_string(body ? body->size() : 0);
  out.head += "\r\n";
  out.head += headers;
  out.head += "\r\n";
  if (withBody && body && !body->empty()) out.body = std::move(body);
  return out;
}

ssize_t sendSome(int fd, const FramedResponse& response, size_t sent) {
  const size_t start = sent;
  const size_t total = response.size();
  while (sent < total) {
    // The head and the shared body go out in one call, straight from where
    // they are: nothing is copied for the connection.
    struct iovec pieces[2];
    int count = 0;
    size_t inBody = 0;
    if (sent < response.head.size()) {
      pieces[count++] = {const_cast<char*>(response.head.data()) + sent,
                         response.head.size() - sent};
    } else {
      inBody = sent - response.head.size();
    }
    if (response.body && inBody < response.body->size()) {
      pieces[count++] = {const_cast<char*>(response.body->data()) + inBody,
                         response.body->size() - inBody};
    }
    struct msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(sent - start);
}

}  // namespace zarnel
