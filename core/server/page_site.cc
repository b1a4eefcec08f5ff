#include "core/server/page_site.h"

#include <errno.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/platform/error.h"
#include "core/platform/safe_files.h"
#include "core/policy/ascii_text.h"
#include "core/server/response_writer.h"

namespace zarnel {
namespace {

constexpr std::string_view kCannotRead = "无法读取视频页面文件";
// A page is a handful of small files; these bound what a wrong folder costs.
constexpr int kMaxDepth = 4;
constexpr size_t kMaxTotalBytes = 32 * 1024 * 1024;

std::optional<std::string_view> contentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  }
  return std::nullopt;
}

// A name a request path carries as it is, with no escaping to undo.
bool isPlainName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool plain = isASCIIAlphanumeric(c) || c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const PageFiles> PageFiles::load(const std::string& folder) {
  namespace fs = std::filesystem;
  auto page = std::make_shared<PageFiles>();
  size_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) throw errnoError(kCannotRead, ec.value());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw errnoError(kCannotRead, ec.value());
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    // The iterator never follows a link into a folder; symlink_status sees
    // the link itself, so a linked file is skipped too.
    fs::file_status status = entry.symlink_status(ec);
    if (ec || !isPlainName(name)) {
      if (status.type() == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    if (status.type() == fs::file_type::directory) {
      if (it.depth() + 1 >= kMaxDepth) it.disable_recursion_pending();
      continue;
    }
    std::optional<std::string_view> type = contentTypeOf(name);
    if (status.type() != fs::file_type::regular || !type) continue;
    // One byte more than may still fit shows a page that is too large.
    std::optional<std::string> body =
        readRegularFileTail(entry.path().string(), kMaxTotalBytes - total + 1);
    if (!body) throw errnoError(kCannotRead, EIO);
    total += body->size();
    if (total > kMaxTotalBytes) throw errnoError(kCannotRead, EFBIG);
    std::string relative = "/" + entry.path().lexically_relative(folder).generic_string();
    page->files_.emplace(std::move(relative), File{std::string(*type), std::move(*body)});
  }
  if (page->find("/") == nullptr) throw errnoError(kCannotRead, ENOENT);
  return page;
}

const PageFiles::File* PageFiles::find(std::string_view path) const {
  auto it = files_.find(path == "/" ? std::string_view("/index.html") : path);
  return it == files_.end() ? nullptr : &it->second;
}

PageSite::PageSite(uint16_t port, uint16_t apiPort, std::shared_ptr<const PageFiles> files)
    : host_(port),
      securityHeaders_(
          "Cache-Control: no-cache\r\n"
          "Connection: close\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
          "img-src 'self' data:; font-src 'self'; manifest-src 'self'; "
          "connect-src http://127.0.0.1:" + std::to_string(apiPort) +
          " http://localhost:" + std::to_string(apiPort) +
          "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
          "Referrer-Policy: no-referrer\r\n"
          "X-Frame-Options: DENY\r\n"
          "Cross-Origin-Opener-Policy: same-origin\r\n"
          "Cross-Origin-Resource-Policy: same-origin\r\n"),
      files_(std::move(files)) {}

FramedResponse PageSite::frame(int status, std::string_view contentType, std::string_view body,
                               bool withBody, std::string_view extraHeaders) const {
  return frameResponse(status, contentType, std::make_shared<const std::string>(body),
                       securityHeaders_ + std::string(extraHeaders), withBody);
}

FramedResponse PageSite::refuse(int status, std::string_view message, bool withBody,
                             std::string_view extraHeaders) const {
  std::string text(message);
  text += '\n';
  return frame(status, "text/plain; charset=utf-8", text, withBody, extraHeaders);
}

FramedResponse PageSite::answer(const std::optional<HTTPRequest>& request) const {
  if (!request) return refuse(400, "无效请求。", true);
  const bool head = request->method == "HEAD";
  if (!host_.admits(*request)) return refuse(403, "来源未获许可。", !head);
  if (request->method != "GET" && !head) {
    return refuse(405, "不支持此请求方法。", true, "Allow: GET, HEAD\r\n");
  }
  const PageFiles::File* file = files_->find(request->path);
  if (file == nullptr) return refuse(404, "找不到这个页面文件。", !head);
  return frame(200, file->contentType, file->body, !head);
}

}  // namespace zarnel
