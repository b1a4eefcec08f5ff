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

}  // namespace

bool isRetryable(std::string_view text) {
  return !containsAny(unicodeLowercase(text), {"login", "sign in", "authentication", "drm",
                                               "protected", "unsupported url"});
}

bool newerYtDlpMayFix(std::string_view text) {
  const std::string lowered = unicodeLowercase(text);
  if (containsAny(lowered, {"http error 404", "http error 410", "404 not found", "410 gone",
                            "login", "sign in", "authentication", "drm", "protected", "private",
                            "geo", "your country", "timed out", "timeout", "network",
                            "connection"})) {
    return false;
  }
  return containsAny(lowered, {"unable to extract", "extractor", "unsupported url", "signature",
                               "nsig", "n parameter", "n challenge", "http error 403"});
}

std::string userFacingError(std::string_view text) {
  const std::string lowered = unicodeLowercase(text);
  if (containsAny(lowered, {"drm", "protected"})) {
    return "该内容受到 DRM 或加密保护，Zarnel 不支持下载。";
  }
  if (containsAny(lowered, {"login", "sign in", "authentication"})) {
    return "网站要求登录或授权。请使用网站允许下载的公开内容。";
  }
  if (containsAny(lowered, {"403", "401"})) {
    return "来源网站拒绝请求，链接可能过期或需要授权。";
  }
  if (containsAny(lowered, {"timed out", "timeout", "network"})) {
    return "网络请求失败，已完成限次自动重试；请稍后再试。";
  }
  return "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。";
}

}  // namespace zarnel
