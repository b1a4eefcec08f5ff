#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "core/policy/engine_policy.h"

namespace zarnel {
namespace {

const std::string kSite = "https://" + std::string(kWebsiteHost);
const std::string kWwwSite = "https://www." + std::string(kWebsiteHost);

// The engine's page on its usual port.
constexpr uint16_t kPagePort = 8766;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

TEST(AllowedOriginsTest, AcceptsExactlyTheEightOriginsInAnyCase) {
  const std::vector<std::string> allowed = {
      kSite, kWwwSite, "http://localhost:3000", "http://127.0.0.1:3000", "http://localhost:5173",
      "http://127.0.0.1:5173", "http://localhost:8766", "http://127.0.0.1:8766"};
  for (const std::string& origin : allowed) {
    EXPECT_TRUE(EnginePolicy::isAllowedOrigin(origin, kPagePort)) << origin;
    EXPECT_TRUE(EnginePolicy::isAllowedOrigin(upper(origin), kPagePort)) << origin;
  }
  EXPECT_TRUE(EnginePolicy::isAllowedOrigin("https://" + upper(std::string(kWebsiteHost)), kPagePort));
}

TEST(AllowedOriginsTest, RefusesEverythingElse) {
  const std::vector<std::string> refused = {
      "http://localhost:5173/",
      "http://localhost",
      "https://localhost:3000",
      "http://127.0.0.1:8767",
      " http://localhost:3000",
      "http://localhost:3000 ",
      "http://localhost:3000\n",
      "null",
      "",
      kSite + ":443",
      kSite + "/",
      "http://" + std::string(kWebsiteHost),
      "https://evil." + std::string(kWebsiteHost),
      "https://" + std::string(kWebsiteHost) + ".evil.example",
      "http://localhost:3000/path",
      "http://[::1]:3000",
      std::string("http://localhost:3000\0", 22),
  };
  for (const std::string& origin : refused) {
    EXPECT_FALSE(EnginePolicy::isAllowedOrigin(origin, kPagePort)) << origin;
  }
}

// The page's two origins are those of the port the engine serves it on:
// when 8766 was held by another program, a page there must not drive the
// API, and without a page no page port is allowed at all.
TEST(AllowedOriginsTest, ThePageOriginsAreThoseOfTheServedPortOnly) {
  const struct {
    uint16_t pagePort;
    std::string origin;
    bool allowed;
  } cases[] = {
      {8766, "http://127.0.0.1:8766", true},
      {8766, "http://localhost:8766", true},
      {40123, "http://127.0.0.1:40123", true},
      {40123, "http://LOCALHOST:40123", true},
      {40123, "http://127.0.0.1:8766", false},
      {40123, "http://localhost:8766", false},
      {0, "http://127.0.0.1:8766", false},
      {0, "http://localhost:8766", false},
      {0, "http://127.0.0.1:0", false},
      {0, "http://localhost:0", false},
      {40123, "http://127.0.0.1:040123", false},
      {40123, "http://127.0.0.1:4012", false},
      {40123, "http://127.0.0.1:401234", false},
      {40123, "http://127.0.0.1:40123/", false},
      {40123, "https://127.0.0.1:40123", false},
      {40123, "http://[::1]:40123", false},
      {40123, "http://127.0.0.2:40123", false},
      {40123, "http://127.0.0.1", false},
      {40123, "http://localhost.:40123", false},
      {0, kSite, true},
      {0, "http://localhost:3000", true},
      {40123, "http://127.0.0.1:5173", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnginePolicy::isAllowedOrigin(c.origin, c.pagePort), c.allowed)
        << c.origin << " with the page on " << c.pagePort;
  }
}

TEST(AllowedOriginsTest, LowerCasesWithTheFullUnicodeMapping) {
  // Full-width digits have no lower case of their own.
  EXPECT_FALSE(EnginePolicy::isAllowedOrigin("http://localhost:\uFF13000", kPagePort));
  // U+212A KELVIN SIGN lower-cases to an ASCII "k": an entry with a "k"
  // written with it is allowed, as the mapping says.
  std::string site(kSite);
  const std::size_t k = site.find('k');
  if (k != std::string::npos) {
    site.replace(k, 1, "\u212A");
    EXPECT_TRUE(EnginePolicy::isAllowedOrigin(site, kPagePort)) << site;
  }
}

TEST(EnginePolicyErrorTest, EachCaseCarriesItsMessage) {
  const struct {
    EnginePolicyError::Case c;
    const char* message;
  } cases[] = {
      {EnginePolicyError::invalidURL, "请输入公开网页的 http 或 https 链接。"},
      {EnginePolicyError::unsupportedAddress, "本机或内网地址不支持下载。"},
      {EnginePolicyError::invalidMode, "下载模式无效。"},
      {EnginePolicyError::queueFull, "本机下载队列已满，请等当前任务完成后再添加。"},
      {EnginePolicyError::urlTooLong, "链接过长（超过 8 KB），请粘贴视频页面本身的地址。"},
  };
  for (const auto& tc : cases) {
    EnginePolicyError e(tc.c);
    EXPECT_EQ(e.description(), tc.message);
    EXPECT_STREQ(e.what(), tc.message);
    EXPECT_EQ(e.domain(), kErrorDomain);
    EXPECT_EQ(e.errorCase(), tc.c);
    EXPECT_EQ(e, EnginePolicyError(tc.c));
  }
  EXPECT_FALSE(EnginePolicyError(EnginePolicyError::invalidURL) ==
               EnginePolicyError(EnginePolicyError::queueFull));
}

}  // namespace
}  // namespace zarnel
