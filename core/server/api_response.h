#ifndef ZARNEL_CORE_SERVER_API_RESPONSE_H_
#define ZARNEL_CORE_SERVER_API_RESPONSE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zarnel {

// What the API answers to one request before the gate frames it: the HTTP
// status and the JSON body (empty means no body). The body is immutable, so
// that one answered to many clients at once (the job list) is one buffer.
struct APIResponse {
  APIResponse(int status, std::string body)
      : status(status), body(std::make_shared<const std::string>(std::move(body))) {}
  APIResponse(int status, std::shared_ptr<const std::string> body)
      : status(status), body(std::move(body)) {}

  int status;
  std::shared_ptr<const std::string> body;  // never null
};

// {"error":message}, compact UTF-8.
std::string errorBody(std::string_view message);

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_API_RESPONSE_H_
