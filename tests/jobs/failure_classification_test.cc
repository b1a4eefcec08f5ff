#include <string>

#include <gtest/gtest.h>

#include "core/jobs/failure_classification.h"

namespace zarnel {
namespace {

const std::string kDRM = "该内容受到 DRM 或加密保护，Zarnel 不支持下载。";
const std::string kLogin = "网站要求登录或授权。请使用网站允许下载的公开内容。";
const std::string kGone = "页面不存在或已被删除。";
const std::string kRefused = "来源网站拒绝请求，链接可能过期或需要授权。";
const std::string kNetwork = "网络请求失败，已完成限次自动重试；请稍后再试。";
const std::string kNetworkOnce = "网络请求失败，请稍后再试。";
const std::string kOther =
    "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。";
const std::string kOtherOnce = "下载或文件自检失败。请检查链接是否公开可用，或更新 yt-dlp。";

// Each text's message after retries and after a single attempt: only the
// first may claim that retries were made.
TEST(FailureClassificationTest, Table) {
  const struct {
    const char* text;
    bool retryable;
    const std::string& retried;
    const std::string& once;
  } cases[] = {
      {"", true, kOther, kOtherOnce},
      {"ERROR: Sign in to confirm your age", false, kLogin, kLogin},
      {"ERROR: SIGN IN required", false, kLogin, kLogin},
      {"Please LOGIN first", false, kLogin, kLogin},
      {"Authentication failed", false, kLogin, kLogin},
      {"ERROR: This video is DRM protected (HTTP Error 403)", false, kDRM, kDRM},
      {"DRM and 403", false, kDRM, kDRM},
      {"stream is unprotected", false, kDRM, kDRM},
      {"login wall; also drm", false, kDRM, kDRM},
      {"HTTP Error 403: Forbidden", true, kRefused, kRefused},
      {"HTTP Error 401: Unauthorized", true, kRefused, kRefused},
      {"id 840123", true, kRefused, kRefused},
      {"network timeout 403", true, kRefused, kRefused},
      {"Read timed out.", true, kNetwork, kNetworkOnce},
      {"connect TIMEOUT", true, kNetwork, kNetworkOnce},
      {"Network is unreachable", true, kNetwork, kNetworkOnce},
      {"ERROR: Unsupported URL: https://example.com/", false, kOther, kOtherOnce},
      {"请输入公开网页的 http 或 https 链接。", true, kOther, kOtherOnce},
      {"signin", true, kOther, kOtherOnce},
      // A page that is gone, as the downloader words it; a bare 404 in an
      // id or a number says nothing.
      {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by "
       "<HTTPError 404: 'Not Found'>)",
       true, kGone, kGone},
      {"ERROR: unable to download video data: HTTP Error 410: Gone", true, kGone, kGone},
      {"ERROR: 404 Not Found", true, kGone, kGone},
      {"ERROR: [vimeo] 404123: timed out", true, kNetwork, kNetworkOnce},
      {"ERROR: HTTP Error 404: Not Found, login needed", false, kLogin, kLogin},
      // Full Unicode lower-casing: KELVIN SIGN becomes "k", so "networ\u212A"
      // reads as "network"; U+0130 becomes "i" + U+0307, which breaks "login".
      {"NETWOR\u212A down", true, kNetwork, kNetworkOnce},
      {"LOG\u0130N", true, kOther, kOtherOnce},
      {"\xff\xfe Sign In \xc3", false, kLogin, kLogin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryable(c.text), c.retryable) << c.text;
    EXPECT_EQ(userFacingError(c.text, true), c.retried) << c.text;
    EXPECT_EQ(userFacingError(c.text, false), c.once) << c.text;
  }
}

// Lines as yt-dlp prints them: what changes on the sites' side and is
// fixed in the downloader, against what no newer copy can change.
TEST(FailureClassificationTest, NewerYtDlpMayFix) {
  const struct {
    const char* text;
    bool mayFix;
  } cases[] = {
      {"ERROR: [youtube] dQw4w9WgXcQ: Unable to extract uploader id", true},
      {"ERROR: [Bilibili] BV1xx: Requested format is not available", true},
      {"ERROR: Unsupported URL: https://example.com/page", true},
      {"ERROR: [generic] Unsupported URL: http://127.0.0.1:8/x", true},
      {"WARNING: [youtube] abc: Signature extraction failed: Some formats may be missing", true},
      {"ERROR: [youtube] abc: nsig extraction failed: You may experience throttling", true},
      {"WARNING: [youtube] n challenge solving failed", true},
      {"ERROR: could not find n parameter function", true},
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", true},
      {"ERROR: HTTP Error 403: Forbidden", true},
      // Gone, closed or unreachable: no update helps.
      {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found", false},
      {"ERROR: [youtube] abc: HTTP Error 410: Gone", false},
      {"ERROR: [youtube] abc: Private video. Sign in if you've been granted access", false},
      {"ERROR: [youtube] abc: Sign in to confirm your age", false},
      {"ERROR: [instagram] abc: Requested content is not available, rate-limit reached or login "
       "required",
       false},
      {"ERROR: [niconico] abc: This video is DRM protected", false},
      {"ERROR: [youtube] abc: The uploader has not made this video available in your country", false},
      {"ERROR: [bbc] abc: This video is geo restricted", false},
      {"ERROR: [generic] Unable to download webpage: <urlopen error [Errno 101] Network is "
       "unreachable>",
       false},
      {"ERROR: [generic] Unable to download webpage: [Errno -2] Name or service not known", false},
      {"ERROR: [youtube] abc: Unable to download API page: The read operation timed out", false},
      {"ERROR: [generic] Unable to download webpage: HTTP Error 403 (caused by <urlopen error "
       "Tunnel connection failed: 403 Forbidden>); Unable to connect to proxy",
       false},
      // Neither an extractor's error nor one of the named kinds.
      {"ERROR: Postprocessing: Conversion failed!", false},
      {"下载输出路径校验失败。", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerYtDlpMayFix(c.text), c.mayFix) << c.text;
}

}  // namespace
}  // namespace zarnel
