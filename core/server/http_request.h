#ifndef ZARNEL_CORE_SERVER_HTTP_REQUEST_H_
#define ZARNEL_CORE_SERVER_HTTP_REQUEST_H_

#include <map>
#include <string>
#include <string_view>

namespace zarnel {

// One parsed request: the method as received, the path before any "?" (not
// decoded), header names lower-cased with trimmed values (a repeated name
// keeps its last value), and exactly Content-Length body bytes.
struct HTTPRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
};

// The value of the header name (lower case), or nothing.
const std::string* headerValue(const HTTPRequest& request, std::string_view name);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_HTTP_REQUEST_H_
