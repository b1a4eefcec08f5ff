#ifndef ZARNEL_TESTS_SUPPORT_HTTP_CLIENT_H_
#define ZARNEL_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/unique_fd.h"

namespace zarnel::testing {

// One response as a client sees it.
struct HTTPResponse {
  int status = 0;
  std::string head;  // up to, not including, the blank line
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A blocking TCP connection to 127.0.0.1:port (invalid on failure).
UniqueFD connectLoopback(uint16_t port);
// Sends all of bytes; false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);
// Reads until the peer closes (or resets: what arrived is kept).
std::string readAll(int fd);
std::optional<HTTPResponse> parseResponse(std::string_view raw);

// Connects, sends bytes, reads until close and parses.
std::optional<HTTPResponse> exchange(uint16_t port, std::string_view bytes);

// A request with Host 127.0.0.1:port, the given extra header lines (each
// "Name: value"), and Content-Length when body is not empty.
std::string makeRequest(std::string_view method, std::string_view target, uint16_t port,
                        std::initializer_list<std::string_view> headerLines = {},
                        std::string_view body = {});

// The allowed origin of the product page and the headers of a page's POST.
inline constexpr std::string_view kPageOrigin = "Origin: https://zarnel.app";
inline constexpr std::string_view kMarker = "x-zarnel-request: 1";
inline constexpr std::string_view kJSONType = "Content-Type: application/json";

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_HTTP_CLIENT_H_
