#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/policy/engine_policy.h"

namespace zarnel {
namespace {

// The case validateMediaURL throws, or nothing when it accepts.
std::optional<EnginePolicyError::Case> refusal(const std::string& text) {
  try {
    EnginePolicy::validateMediaURL(text);
    return std::nullopt;
  } catch (const EnginePolicyError& e) {
    return e.errorCase();
  }
}

constexpr auto kInvalid = EnginePolicyError::invalidURL;
constexpr auto kUnsupported = EnginePolicyError::unsupportedAddress;

struct HostCase {
  const char* host;  // as written between "http://" and "/"
  std::optional<EnginePolicyError::Case> outcome;
};

TEST(MediaURLValidationTest, JudgesHosts) {
  const HostCase cases[] = {
      // Local names.
      {"localhost", kUnsupported},
      {"LocalHost.", kUnsupported},
      {"a.localhost", kUnsupported},
      {"printer.local", kUnsupported},
      {"PRINTER.LOCAL.", kUnsupported},
      {"..localhost..", kUnsupported},
      {"localhost.test", std::nullopt},
      {"notlocalhost", std::nullopt},
      {"example.com", std::nullopt},
      {"...", kUnsupported},
      {".", kUnsupported},
      // Names only a local network gives meaning to.
      {"localhost.localdomain", kUnsupported},
      {"ip6-localhost", kUnsupported},
      {"IP6-Loopback.", kUnsupported},
      {"nas.localdomain", kUnsupported},
      {"router.lan", kUnsupported},
      {"x.home.arpa", kUnsupported},
      {"host.internal", kUnsupported},
      {"wiki.intranet", kUnsupported},
      {"mail.corp", kUnsupported},
      {"printer.home", kUnsupported},
      {"lan", kUnsupported},
      {"home.arpa", kUnsupported},
      {"local", kUnsupported},
      {"ip6-localhost.example", std::nullopt},
      {"lan.example.com", std::nullopt},
      {"homeland", std::nullopt},
      {"example.corp.com", std::nullopt},
      {"xlan", std::nullopt},
      {"arpa", std::nullopt},
      // Private and reserved IPv4.
      {"127.0.0.1", kUnsupported},
      {"10.1.2.3", kUnsupported},
      {"0.1.2.3", kUnsupported},
      {"100.64.0.1", kUnsupported},
      {"100.127.255.255", kUnsupported},
      {"169.254.1.1", kUnsupported},
      {"172.16.0.1", kUnsupported},
      {"172.31.255.255", kUnsupported},
      {"192.168.0.1", kUnsupported},
      {"224.0.0.1", kUnsupported},
      {"255.255.255.255", kUnsupported},
      {"127.0.0.1.", kUnsupported},
      {"198.18.0.1", kUnsupported},
      {"198.19.255.255", kUnsupported},
      {"192.0.0.1", kUnsupported},
      {"192.0.2.1", kUnsupported},
      {"198.51.100.7", kUnsupported},
      {"203.0.113.9", kUnsupported},
      {"192.88.99.1", kUnsupported},
      {"240.0.0.1", kUnsupported},
      // Public IPv4.
      {"8.8.8.8", std::nullopt},
      {"1.2.3.0", std::nullopt},
      {"100.128.0.1", std::nullopt},
      {"100.63.255.255", std::nullopt},
      {"172.15.0.1", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"192.169.0.1", std::nullopt},
      {"169.253.1.1", std::nullopt},
      {"223.255.255.255", std::nullopt},
      {"198.17.255.255", std::nullopt},
      {"198.20.0.1", std::nullopt},
      {"192.0.1.1", std::nullopt},
      {"192.0.3.1", std::nullopt},
      {"198.51.101.1", std::nullopt},
      {"203.0.114.1", std::nullopt},
      {"192.0.0.9", std::nullopt},  // anycast, reachable from anywhere
      {"192.0.0.10", std::nullopt},
      {"192.31.196.1", std::nullopt},
      {"192.175.48.1", std::nullopt},
      // Numbers in other forms.
      {"0x7f01", kUnsupported},
      {"0X7F01", kUnsupported},
      {"0x", kUnsupported},
      {"123", kUnsupported},
      {"2130706433", kUnsupported},
      {"127.1", kUnsupported},
      {"1.2.3", std::nullopt},  // 1.2.0.3
      {"010.1.1.1", kUnsupported},
      {"1.2.3.04", std::nullopt},  // 1.2.3.4 in octal and in decimal
      {"1.2.3.256", kUnsupported},
      {"1.2.3.4.5", kUnsupported},
      // Numbers to a resolver (inet_aton) or a proxy, in every spelling:
      // judged by the address they spell.
      {"0x7f.1", kUnsupported},
      {"0x7f.0.0.1", kUnsupported},
      {"0x7F.0.0.1.", kUnsupported},
      {"0xc0.0xa8.1.1", kUnsupported},
      {"0x8.8.8.8", std::nullopt},
      {"0x5db8d822", std::nullopt},   // 93.184.216.34
      {"0X5DB8D822.", std::nullopt},
      {"1572395042", std::nullopt},   // the same, in decimal
      {"10.0.0.5.", kUnsupported},
      {"0xa000005.", kUnsupported},
      {"169.254.169.254.", kUnsupported},
      {"0xa.0.0.5", kUnsupported},
      {"10.0.0.0x5", kUnsupported},
      {"012.0.0.5", kUnsupported},        // octal 10
      {"0300.0250.1.1", kUnsupported},    // octal 192.168.1.1
      {"010.8.8.8", kUnsupported},        // 8.8.8.8 in octal, 10.8.8.8 in decimal
      {"08.8.8.8", std::nullopt},         // no octal reading; 8.8.8.8 in decimal
      {"10.1", kUnsupported},             // 10.0.0.1
      {"4294967295", kUnsupported},       // 255.255.255.255
      {"4294967296", kUnsupported},       // no address at all
      {"0x100000000", kUnsupported},
      {"%EF%BC%91%EF%BC%90.0.0.5", kUnsupported},                  // full-width "10"
      {"%EF%BC%98%EF%BC%8E%EF%BC%98%EF%BC%8E8.8", std::nullopt},  // "８．８．8.8"
      {"127%E3%80%820.0.1", kUnsupported},                         // ideographic full stop
      {"%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94",
       kUnsupported},  // full-width "localhost"
      {"0x7f.example.com", std::nullopt},
      {"0xdeadbeef.com", std::nullopt},
      {"1..2.3.4", std::nullopt},
      {"a.10.1.2.3.b", kUnsupported},
      {"a.8.8.8.8.b", std::nullopt},
      {"a.1.2.3.4.5.b", std::nullopt},
      // Hosts that only begin with an IPv4 address are names.
      {"8.8.8.8.example", std::nullopt},
      {"127.0.0.1.example", kUnsupported},  // four octet pieces: 127.0.0.1
      {"1.2.3.4-a", std::nullopt},
      {"8.8.8.8:80", std::nullopt},
      {"8.8.8.8.", std::nullopt},
      // Percent-escapes are decoded before the checks.
      {"%31%32%37.0.0.1", kUnsupported},
      {"%6c%6f%63%61%6c%68%6f%73%74", kUnsupported},
      {"%30%78%37%66", kUnsupported},
      {"0x%EF%BC%97%EF%BD%86", kUnsupported},              // 0x + full-width "7f"
      {"%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1", kUnsupported},  // full-width "127"
      {"%C2%B9.2.3.4", kUnsupported},                       // superscript one, a number
      {"a%25b", kUnsupported},                              // "%" after decoding
      // IPv6.
      {"[::1]", kUnsupported},
      {"[::]", kUnsupported},
      {"[fd12::1]", kUnsupported},
      {"[fe80::1]", kUnsupported},
      {"[febf::1]", kUnsupported},
      {"[FF02::1]", kUnsupported},
      {"[::ffff:192.168.1.1]", kUnsupported},
      {"[::ffff:7f00:1]", kUnsupported},
      {"[fe80::1%25en0]", kUnsupported},
      {"[fe80::1%25%65n0]", kUnsupported},
      // IPv6 forms that carry an IPv4 address, judged by it.
      {"[::127.0.0.1]", kUnsupported},
      {"[::2]", kUnsupported},  // 0.0.0.2
      {"[::ffff:0:127.0.0.1]", kUnsupported},
      {"[::ffff:0:10.0.0.1]", kUnsupported},
      {"[64:ff9b::127.0.0.1]", kUnsupported},
      {"[64:ff9b::192.168.0.1]", kUnsupported},
      {"[2002:7f00:1::]", kUnsupported},
      {"[2002:c0a8:1:1::1]", kUnsupported},
      {"[2001:0:7f00:1::1]", kUnsupported},          // Teredo server 127.0.0.1
      {"[2001:0:808:808::80ff:fefe]", kUnsupported},  // Teredo client 127.0.1.1
      {"[::8.8.8.8]", std::nullopt},
      {"[::ffff:0:8.8.8.8]", std::nullopt},
      {"[64:ff9b::8.8.8.8]", std::nullopt},
      {"[2002:808:808::]", std::nullopt},
      {"[2001:0:808:808::f7f7:f7f7]", std::nullopt},
      // Reserved IPv6 ranges.
      {"[64:ff9b:1::808:808]", kUnsupported},  // local-use NAT64
      {"[2001:db8::1]", kUnsupported},
      {"[2001:DB8:ffff::1]", kUnsupported},
      {"[3fff::1]", kUnsupported},
      {"[3fff:fff::1]", kUnsupported},
      {"[100::1]", kUnsupported},
      {"[100::ffff:ffff:ffff:ffff]", kUnsupported},
      {"[fec0::1]", kUnsupported},  // site-local, deprecated
      {"[2a00::1]", std::nullopt},
      {"[::ffff:8.8.8.8]", std::nullopt},
      {"[2001:db9::1]", std::nullopt},
      {"[3fff:1000::1]", std::nullopt},
      {"[100:0:0:1::1]", kUnsupported},
      {"[64:ff9b:2::808:808]", std::nullopt},
      {"[feff::1]", kUnsupported},
      {"[2001:2::1]", kUnsupported},  // benchmarking
      {"[2001:2:0:ffff::1]", kUnsupported},
      {"[2001:10::1]", kUnsupported},
      {"[2001:1ff::1]", kUnsupported},
      {"[2001:1::4]", kUnsupported},
      {"[5f00::1]", kUnsupported},
      {"[2001:1::1]", std::nullopt},  // anycast, reachable from anywhere
      {"[2001:3::1]", std::nullopt},
      {"[2001:4:112::1]", std::nullopt},
      {"[2001:20::1]", std::nullopt},
      {"[2001:200::1]", std::nullopt},
      {"[2620:4f:8000::1]", std::nullopt},
  };
  for (const HostCase& c : cases) {
    const std::string url = std::string("http://") + c.host + "/watch?v=1";
    EXPECT_EQ(refusal(url), c.outcome) << url;
  }
}

TEST(MediaURLValidationTest, RefusesWhatIsNoPublicWebAddress) {
  const char* cases[] = {
      "",
      "   ",
      "example.com/video",
      "//example.com/video",
      "ftp://example.com/video",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "http:example.com",
      "http://",
      "http:///path",
      "https://user@example.com/",
      "https://user:pass@example.com/",
      "https://@example.com/",
      "https://:@example.com/",
      "http://exa mple.com/",
      "http://%zz/",
      "http://[fe80::1%en0]/",
      "http://[::1/",
      "http://1.2.3.4:80x/",
      "http://example.com:port/",
      "http://example.com:80x/",
      "http://1.2.3.4.5:8x/",
      "\xff\xfehttp://example.com/",
      // Instructions smuggled to the downloader in the fragment.
      "http://example.com/x#__youtubedl_smuggle=%7B%22http_headers%22%3A%7B%7D%7D",
      "https://example.com/v?a=1#t=1&__youtubedl_smuggle=x",
      "https://example.com/v#%5F%5Fyoutubedl_smuggle=x",
      "https://example.com/v#__YouTubeDL_Smuggle=x",
  };
  for (const char* text : cases) EXPECT_EQ(refusal(text), kInvalid) << text;
}

TEST(MediaURLValidationTest, RefusesAddressesLongerThan8KiB) {
  const std::string start = "https://example.com/watch?v=";
  const std::string longest = start + std::string(EnginePolicy::kMaxURLBytes - start.size(), 'a');
  EXPECT_EQ(refusal(longest), std::nullopt);
  // Surrounding blanks are not the address's.
  EXPECT_EQ(refusal("  " + longest + "\n"), std::nullopt);
  EXPECT_EQ(refusal(longest + "a"), EnginePolicyError::urlTooLong);
  // Before anything else is judged.
  EXPECT_EQ(refusal("http://127.0.0.1/" + std::string(EnginePolicy::kMaxURLBytes, 'a')),
            EnginePolicyError::urlTooLong);
}

TEST(MediaURLValidationTest, ChecksInOrder) {
  // A credential is refused as a malformed address even before a local host.
  EXPECT_EQ(refusal("http://user@localhost/"), kInvalid);
  EXPECT_EQ(refusal("ftp://127.0.0.1/"), kInvalid);
  EXPECT_EQ(refusal("http://user@[fe80::1%25en0]/"), kInvalid);
}

TEST(MediaURLValidationTest, ReturnsTheTrimmedAddressAsWritten) {
  const struct {
    const char* input;
    const char* returned;
  } cases[] = {
      {"  https://Example.COM/Watch?v=AbC#t=1 \t\r\n", "https://Example.COM/Watch?v=AbC#t=1"},
      {"HTTPS://www.example.com:8443/a%20b", "HTTPS://www.example.com:8443/a%20b"},
      {"http://example.com./x", "http://example.com./x"},
      {"http://example.com:/x", "http://example.com:/x"},
      {"http://[2A00::1]:80/", "http://[2A00::1]:80/"},
      {"http://8.8.8.8.example:8080/v", "http://8.8.8.8.example:8080/v"},
      // U+3000 IDEOGRAPHIC SPACE, U+00A0 and U+2028 are white space too.
      {"\u3000\u00A0https://example.com/v\u2028", "https://example.com/v"},
      {"https://example.com/\u200B", nullptr},  // U+200B is no white space
  };
  for (const auto& c : cases) {
    if (c.returned == nullptr) {
      EXPECT_EQ(refusal(c.input), kInvalid) << c.input;
    } else {
      EXPECT_EQ(EnginePolicy::validateMediaURL(c.input), c.returned) << c.input;
    }
  }
}

}  // namespace
}  // namespace zarnel
