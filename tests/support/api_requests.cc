#include "tests/support/api_requests.h"

#include <utility>

namespace zarnel::testing {
namespace {

constexpr const char* kOrigin = "https://zarnel.app";

std::string host() { return "127.0.0.1:" + std::to_string(kAPIPort); }

}  // namespace

HTTPRequest pageGet(std::string path, bool withOrigin) {
  HTTPRequest request{"GET", std::move(path), {{"host", host()}}, {}};
  if (withOrigin) request.headers.emplace("origin", kOrigin);
  return request;
}

HTTPRequest pagePost(std::string path, std::string body) {
  return {"POST",
          std::move(path),
          {{"host", host()},
           {"origin", kOrigin},
           {"x-zarnel-request", "1"},
           {"content-type", "application/json"}},
          std::move(body)};
}

}  // namespace zarnel::testing
