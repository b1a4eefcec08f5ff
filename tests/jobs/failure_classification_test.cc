#include <string>

#include <gtest/gtest.h>

#include "core/jobs/failure_classification.h"

namespace zarnel {
namespace {

const std::string kDRM = "该内容受到 DRM 或加密保护，Zarnel 不支持下载。";
const std::string kLogin = "网站要求登录或授权。请使用网站允许下载的公开内容。";
const std::string kRefused = "来源网站拒绝请求，链接可能过期或需要授权。";
const std::string kNetwork = "网络请求失败，已完成限次自动重试；请稍后再试。";
const std::string kOther =
    "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。";

TEST(FailureClassificationTest, Table) {
  const struct {
    const char* text;
    bool retryable;
    const std::string& message;
  } cases[] = {
      {"", true, kOther},
      {"ERROR: Sign in to confirm your age", false, kLogin},
      {"ERROR: SIGN IN required", false, kLogin},
      {"Please LOGIN first", false, kLogin},
      {"Authentication failed", false, kLogin},
      {"ERROR: This video is DRM protected (HTTP Error 403)", false, kDRM},
      {"DRM and 403", false, kDRM},
      {"stream is unprotected", false, kDRM},
      {"login wall; also drm", false, kDRM},
      {"HTTP Error 403: Forbidden", true, kRefused},
      {"HTTP Error 401: Unauthorized", true, kRefused},
      {"id 840123", true, kRefused},
      {"network timeout 403", true, kRefused},
      {"Read timed out.", true, kNetwork},
      {"connect TIMEOUT", true, kNetwork},
      {"Network is unreachable", true, kNetwork},
      {"ERROR: Unsupported URL: https://example.com/", false, kOther},
      {"请输入公开网页的 http 或 https 链接。", true, kOther},
      {"signin", true, kOther},
      // Full Unicode lower-casing: KELVIN SIGN becomes "k", so "networ\u212A"
      // reads as "network"; U+0130 becomes "i" + U+0307, which breaks "login".
      {"NETWOR\u212A down", true, kNetwork},
      {"LOG\u0130N", true, kOther},
      {"\xff\xfe Sign In \xc3", false, kLogin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryable(c.text), c.retryable) << c.text;
    EXPECT_EQ(userFacingError(c.text), c.message) << c.text;
  }
}

// The failures after which the engine looks for a newer yt-dlp: what a site
// change breaks, never what no update can mend.
TEST(FailureClassificationTest, NewerYtDlpMayFix) {
  const struct {
    const char* text;
    bool mayFix;
  } cases[] = {
      {"ERROR: [youtube] abc: Unable to extract uploader id", true},
      {"ERROR: [generic] Unsupported URL: https://example.com/x", true},
      {"ERROR: An extractor error has occurred. (caused by KeyError('x'))", true},
      {"WARNING: [youtube] abc: nsig extraction failed: you may experience throttling", true},
      {"ERROR: [youtube] abc: Signature extraction failed: Some formats may be missing", true},
      {"ERROR: [youtube] n challenge solving failed", true},
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", true},
      {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found", false},
      {"ERROR: unable to download video data: HTTP Error 410: Gone", false},
      {"ERROR: [youtube] abc: Sign in to confirm you're not a bot", false},
      {"ERROR: [youtube] abc: Private video. Unable to extract", false},
      {"ERROR: [youtube] abc: This video is DRM protected", false},
      {"ERROR: The uploader has not made this video available in your country", false},
      {"ERROR: [youtube] abc: Video unavailable. Geo restricted", false},
      {"ERROR: Unable to extract: Read timed out.", false},
      {"ERROR: unable to download: <urlopen error [Errno 101] Network is unreachable>", false},
      {"ERROR: HTTP Error 403 (connection reset)", false},
      {"ERROR: some other failure", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerYtDlpMayFix(c.text), c.mayFix) << c.text;
}

}  // namespace
}  // namespace zarnel
