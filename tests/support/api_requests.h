#ifndef ZARNEL_TESTS_SUPPORT_API_REQUESTS_H_
#define ZARNEL_TESTS_SUPPORT_API_REQUESTS_H_

#include <cstdint>
#include <string>

#include "core/server/http_request.h"

namespace zarnel::testing {

// Requests as the reader hands them to the API's gate, for tests that call
// the gate in memory: each names the host 127.0.0.1:kAPIPort.
inline constexpr uint16_t kAPIPort = 8767;

// A GET from the product page (its Origin), or with no Origin at all.
HTTPRequest pageGet(std::string path, bool withOrigin = true);
// A POST as the page sends it: its Origin, the marker and a JSON body.
HTTPRequest pagePost(std::string path, std::string body = "{}");

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_API_REQUESTS_H_
