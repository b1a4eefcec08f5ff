#include "core/jobs/failure_detail.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/base64.h"
#include "core/policy/unicode_text.h"

namespace zarnel {
namespace {

const std::string kSecret = "0123abcdef0123abcdef";

// Which line a failure shows, and how it is cleaned.
TEST(FailureDetailTest, TheToolsLineCleaned) {
  const std::vector<std::string> secrets = {kSecret, encodeBase64("job-1:" + kSecret)};
  const struct {
    std::string output;
    std::optional<std::string> detail;
  } cases[] = {
      // The last error line, even with output after it; else the last line
      // that holds more than white space.
      {"WARNING: slow\nERROR: [generic] a: first\nERROR: [generic] a: second\n[info] done\n",
       "ERROR: [generic] a: second"},
      {"Traceback (most recent call last):\n  File \"x.py\"\nValueError: boom\n \t\n\n",
       "ValueError: boom"},
      {"  ERROR: indented  \r\n", "ERROR: indented"},
      {"", std::nullopt},
      {" \n\t\n\x1b[0m\n", std::nullopt},
      // Invalid UTF-8 replaced; escapes dropped whole (also before the
      // marker that makes an error line); other controls made spaces.
      {"ERROR: bad \xff\xfe byte \xe4\xb8", "ERROR: bad \uFFFD\uFFFD byte \uFFFD\uFFFD"},
      {"\x1b[0;31mERROR:\x1b[0m a\x01" "b\x7f" "c\xc2\x9b" "d\te\x1f" "f\nlater line\n",
       std::string("ERROR: a b c d e f")},
      // Credentials: user information, authorization headers, secret
      // query parameters.
      {"ERROR: Unable to connect to http://job-1:pw@127.0.0.1:4000/x?y=1",
       "ERROR: Unable to connect to http://***@127.0.0.1:4000/x?y=1"},
      {"ERROR: socks5h://alice@proxy.example:1080 and https://a.example/p@q 'ftp://u:p@h'",
       "ERROR: socks5h://***@proxy.example:1080 and https://a.example/p@q 'ftp://***@h'"},
      {"ERROR: {'Authorization': 'Bearer abc.def', 'Proxy-Authorization': 'Basic am9iOnB3'}",
       "ERROR: {'Authorization': '***', 'Proxy-Authorization': '***'}"},
      {"ERROR: header authorization=Digest x=1, y=2",
       "ERROR: header authorization=***, y=2"},
      {"ERROR: 403 for https://cdn.example/v.mp4?token=abc123&itag=18&Key=zz#t=1 & pass=",
       "ERROR: 403 for https://cdn.example/v.mp4?token=***&itag=18&Key=***#t=1 & pass="},
      // The engine's own secrets, in any ASCII case, also when an escape
      // sat inside one.
      {"ERROR: proxy said " + kSecret + " / 0123ABCDEF0123ABCDEF / 0123abcdef\x1b[1m0123abcdef",
       "ERROR: proxy said *** / *** / ***"},
      {"ERROR: Basic " + encodeBase64("job-1:" + kSecret) + " refused",
       "ERROR: Basic *** refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::optional<std::string> detail = failureDetail(c.output, secrets);
    EXPECT_EQ(detail, c.detail);
    if (detail) {
      EXPECT_TRUE(isValidUTF8(*detail));
    }
  }
}

// At most kFailureDetailLimit characters, cut between characters; a secret
// across the cut is hidden before the cut, so no part of it is left.
TEST(FailureDetailTest, BoundedAtACharacterBoundary) {
  std::string wide = "ERROR: ";
  for (int i = 0; i < 600; ++i) wide += "界";
  std::optional<std::string> detail = failureDetail(wide, {});
  ASSERT_TRUE(detail);
  EXPECT_TRUE(isValidUTF8(*detail));
  EXPECT_EQ(truncateCharacters(*detail, kFailureDetailLimit, "…"), *detail);
  EXPECT_NE(truncateCharacters(*detail, kFailureDetailLimit - 1, "…"), *detail);
  EXPECT_TRUE(detail->ends_with("界…"));

  const std::string across = "ERROR: " + std::string(490, 'a') + " " + kSecret + " tail";
  detail = failureDetail(across, {kSecret});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->find("0123"), std::string::npos) << *detail;
  EXPECT_EQ(*detail, "ERROR: " + std::string(490, 'a') + " *…");

  // A line far longer than the bound, with nothing to hide, is cut too.
  detail = failureDetail(std::string(1 << 20, 'x'), {});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->size(), kFailureDetailLimit - 1 + std::string("…").size());
}

TEST(FailureDetailTest, ErrorLines) {
  EXPECT_TRUE(isToolErrorLine("ERROR: x"));
  EXPECT_TRUE(isToolErrorLine(" \tERROR: [generic] x"));
  EXPECT_FALSE(isToolErrorLine("WARNING: ERROR: x"));
  EXPECT_FALSE(isToolErrorLine("error: x"));
  EXPECT_FALSE(isToolErrorLine(""));
}

TEST(FailureDetailTest, AddressSecrets) {
  EXPECT_EQ(addressSecrets("http://job-1:pw@127.0.0.1:9"),
            (std::vector<std::string>{"pw", encodeBase64("job-1:pw")}));
  EXPECT_EQ(addressSecrets("http://job-1:pw@127.0.0.1:9/a@b"),
            (std::vector<std::string>{"pw", encodeBase64("job-1:pw")}));
  EXPECT_TRUE(addressSecrets("http://127.0.0.1:9").empty());
  EXPECT_TRUE(addressSecrets("http://user@127.0.0.1:9").empty());
  EXPECT_TRUE(addressSecrets("http://user:@127.0.0.1:9").empty());
  EXPECT_TRUE(addressSecrets("").empty());
}

}  // namespace
}  // namespace zarnel
