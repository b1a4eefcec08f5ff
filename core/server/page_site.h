#ifndef ZARNEL_CORE_SERVER_PAGE_SITE_H_
#define ZARNEL_CORE_SERVER_PAGE_SITE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/server/http_request.h"
#include "core/server/loopback_host.h"
#include "core/server/request_handler.h"

namespace zarnel {

// The files of the engine's web page, read once from its folder and kept in
// memory: a request can only ever name one of them, never a path on disk.
//
// Thread-safe: constant after load().
class PageFiles {
 public:
  struct File {
    std::string contentType;
    std::string body;
  };

  // Reads folder and its subfolders: regular files (never through a
  // symbolic link) whose extension has a content type (html, css, js, mjs,
  // svg, png, ico, webp, woff2, txt, webmanifest) and whose path holds
  // only letters, digits, ".", "-" and "_", no part beginning with ".".
  // Throws EngineError when the folder or its index.html cannot be read.
  static std::shared_ptr<const PageFiles> load(const std::string& folder);

  // The file for a request path such as "/app.js"; "/" is "/index.html".
  const File* find(std::string_view path) const;

 private:
  std::map<std::string, File, std::less<>> files_;
};

// Serves the page's files on their own loopback port: GET and HEAD only,
// the same Host check as the API (127.0.0.1:<port> or localhost:<port>,
// else 403), 404 for any name that is not one of the files (no listing, no
// decoding, nothing outside the folder), and on every response nosniff, a
// strict Content-Security-Policy (scripts, styles and images from the page
// itself, connections to the API only, no framing), no-referrer and
// Cache-Control no-cache. Refusals carry a Chinese line of plain text.
//
// Thread-safe: constant after construction.
class PageSite final : public RequestHandler {
 public:
  // port is the page's bound port (the Host check), apiPort the API's (the
  // one address the page may connect to).
  PageSite(uint16_t port, uint16_t apiPort, std::shared_ptr<const PageFiles> files);

  FramedResponse answer(const std::optional<HTTPRequest>& request) const override;

 private:
  FramedResponse frame(int status, std::string_view contentType, std::string_view body,
                       bool withBody, std::string_view extraHeaders = {}) const;
  FramedResponse refuse(int status, std::string_view message, bool withBody,
                        std::string_view extraHeaders = {}) const;

  // Constant after construction.
  const LoopbackHost host_;
  const std::string securityHeaders_;
  const std::shared_ptr<const PageFiles> files_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_PAGE_SITE_H_
