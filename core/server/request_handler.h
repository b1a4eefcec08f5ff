#ifndef ZARNEL_CORE_SERVER_REQUEST_HANDLER_H_
#define ZARNEL_CORE_SERVER_REQUEST_HANDLER_H_

#include <optional>
#include <string>

#include "core/server/http_request.h"
#include "core/server/response_writer.h"

namespace zarnel {

// What a listening port does with each request it reads: the API's gate, or
// the page's files.
//
// Thread-safety: implementations are constant after construction; every
// event loop calls answer() at once.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // The complete response to one request; nothing stands for a request that
  // could not be read. Never blocks.
  virtual FramedResponse answer(const std::optional<HTTPRequest>& request) const = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_REQUEST_HANDLER_H_
