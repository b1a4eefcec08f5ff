#include "core/jobs/failure_classification.h"

#include <initializer_list>

namespace zarnel {

namespace {

bool containsAny(const std::string& text, std::initializer_list<std::string_view> keywords) {
  for (std::string_view keyword : keywords) {
    if (text.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// The downloader's own words for a page that is gone; a bare "404" could
// be part of an id or a number in a title.
bool saysPageIsGone(const std::string& lowered) {
  return containsAny(lowered, {"http error 404", "http error 410", "404: not found", "410: gone",
                               "404 not found", "410 gone"});
}

bool saysAccessIsClosed(const std::string& lowered) {
  return containsAny(lowered, {"login", "log in", "sign in", "authentication", "drm",
                               "protected", "private", "members-only", "geo restrict",
                               "geo-restrict", "geo block", "geo-block", "your country",
                               "your location", "your region"});
}

bool saysNetworkIsDown(const std::string& lowered) {
  return containsAny(lowered, {"network is unreachable", "no route to host", "connection refused",
                               "timed out", "name or service not known",
                               "temporary failure in name resolution", "nodename nor servname",
                               "getaddrinfo failed", "failed to resolve", "unable to connect"});
}

}  // namespace

bool isRetryable(std::string_view text) {
  return !containsAny(unicodeLowercase(text), {"login", "sign in", "authentication", "drm",
                                               "protected", "unsupported url"});
}

std::string userFacingError(std::string_view text, bool retried) {
  const std::string lowered = unicodeLowercase(text);
  if (containsAny(lowered, {"drm", "protected"})) {
    return "该内容受到 DRM 或加密保护，Zarnel 不支持下载。";
  }
  if (containsAny(lowered, {"login", "sign in", "authentication"})) {
    return "网站要求登录或授权。请使用网站允许下载的公开内容。";
  }
  if (saysPageIsGone(lowered)) return "页面不存在或已被删除。";
  if (containsAny(lowered, {"403", "401"})) {
    return "来源网站拒绝请求，链接可能过期或需要授权。";
  }
  if (containsAny(lowered, {"timed out", "timeout", "network"})) {
    return retried ? "网络请求失败，已完成限次自动重试；请稍后再试。" : "网络请求失败，请稍后再试。";
  }
  return retried ? "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。"
                 : "下载或文件自检失败。请检查链接是否公开可用，或更新 yt-dlp。";
}

bool newerYtDlpMayFix(std::string_view text) {
  const std::string lowered = unicodeLowercase(text);
  if (saysPageIsGone(lowered) || saysAccessIsClosed(lowered) || saysNetworkIsDown(lowered)) {
    return false;
  }
  if (containsAny(lowered, {"unsupported url", "signature", "nsig", "n challenge", "n parameter",
                            "http error 403", "403: forbidden"})) {
    return true;
  }
  // An extractor's own error names it: "ERROR: [youtube] abc: ...".
  return lowered.find("error: [") != std::string::npos;
}

}  // namespace zarnel
