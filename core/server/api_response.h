#ifndef ZARNEL_CORE_SERVER_API_RESPONSE_H_
#define ZARNEL_CORE_SERVER_API_RESPONSE_H_

#include <string>
#include <string_view>

namespace zarnel {

// What the API answers to one request before the gate frames it: the HTTP
// status and the JSON body (empty means no body).
struct APIResponse {
  int status;
  std::string body;
};

// {"error":message}, compact UTF-8.
std::string errorBody(std::string_view message);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_API_RESPONSE_H_
