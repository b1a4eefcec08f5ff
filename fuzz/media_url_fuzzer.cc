// Feeds arbitrary text to validateMediaURL and checks, independently of its
// code, that nothing it accepts names this machine or a private, loopback or
// reserved address in any numeric spelling a resolver would take.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/engine_policy.h"
#include "core/policy/engine_policy_error.h"
#include "core/policy/unicode_text.h"

namespace {

[[noreturn]] void violation(std::string_view url, std::string_view host, const char* why) {
  std::fprintf(stderr, "accepted %s: url=[%.*s] host=[%.*s]\n", why, static_cast<int>(url.size()),
               url.data(), static_cast<int>(host.size()), host.data());
  std::abort();
}

bool privateV4(std::uint32_t a32) {
  const unsigned a = a32 >> 24, b = (a32 >> 16) & 0xFF;
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 ||
         (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         a >= 224;
}

// The numbers glibc's resolver takes for an IPv4 host (inet_aton without
// trailing text): one to four parts, each decimal, 0-prefixed octal or
// 0x-prefixed hex, the last part filling the remaining bytes.
std::optional<std::uint32_t> atonExact(std::string_view s, bool* canonical) {
  std::vector<std::uint64_t> parts;
  *canonical = true;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size()) return std::nullopt;
    int base = 10;
    std::size_t start = i;
    if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
      start = i;
      *canonical = false;
    } else if (s[i] == '0' && i + 1 < s.size() && s[i + 1] != '.') {
      base = 8;
      *canonical = false;
    }
    std::uint64_t value = 0;
    while (i < s.size() && s[i] != '.') {
      const char c = s[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return std::nullopt;
      if (digit >= base) return std::nullopt;
      value = value * base + digit;
      if (value > 0xFFFFFFFFu) return std::nullopt;
      ++i;
    }
    // glibc's resolver refuses "0x" without digits.
    if (i == start) return std::nullopt;
    parts.push_back(value);
    if (i == s.size()) break;
    ++i;  // the dot
    if (parts.size() == 4) return std::nullopt;
  }
  if (parts.size() != 4) *canonical = false;
  std::uint32_t out = 0;
  const std::size_t n = parts.size();
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    out |= static_cast<std::uint32_t>(parts[k]) << (24 - 8 * k);
  }
  const unsigned restBits = 32 - 8 * static_cast<unsigned>(n - 1);
  if (restBits < 32 && parts[n - 1] >> restBits) return std::nullopt;
  out |= static_cast<std::uint32_t>(parts[n - 1]);
  return out;
}

bool privateV6(const std::array<std::uint8_t, 16>& b) {
  bool zero14 = true, zero9 = true;
  for (int i = 0; i < 15; ++i) zero14 = zero14 && b[i] == 0;
  for (int i = 0; i < 10; ++i) zero9 = zero9 && b[i] == 0;
  if (zero14 && b[15] <= 1) return true;
  if ((b[0] & 0xFE) == 0xFC || b[0] == 0xFF) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
  if (zero9 && b[10] == 0xFF && b[11] == 0xFF) {
    return privateV4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                     std::uint32_t{b[14]} << 8 | b[15]);
  }
  return false;
}

void checkHost(std::string_view url, std::string host, bool decoded) {
  host = zarnel::asciiLowercase(host);
  const std::size_t first = host.find_first_not_of('.');
  host = first == std::string::npos ? std::string()
                                    : host.substr(first, host.find_last_not_of('.') - first + 1);
  if (host.empty()) violation(url, host, "an empty host");
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    violation(url, host, "a local name");
  }
  // Raw escapes are harmless: no resolver takes "%31" for a digit.
  if (decoded && host.find('%') != std::string::npos) violation(url, host, "a percent sign");

  // The numeric reading the downloader's resolver makes of the host.
  bool canonical = false;
  if (std::optional<std::uint32_t> v4 = atonExact(host, &canonical)) {
    if (privateV4(*v4)) violation(url, host, "a private IPv4 address");
    if (!canonical) violation(url, host, "a non-canonical number");
  }
  if (host.find('\0') == std::string::npos) {
    std::array<std::uint8_t, 16> b;
    if (inet_pton(AF_INET6, host.c_str(), b.data()) == 1 && privateV6(b)) {
      violation(url, host, "a private IPv6 address");
    }
  }
}

std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string accepted;
  try {
    accepted = zarnel::EnginePolicy::validateMediaURL(text);
  } catch (const zarnel::EnginePolicyError& e) {
    if (e.errorCase() != zarnel::EnginePolicyError::invalidURL &&
        e.errorCase() != zarnel::EnginePolicyError::unsupportedAddress) {
      std::abort();
    }
    return 0;
  }
  // The downloader receives this text as its last argument and splits it as
  // Python's urlsplit does; read the host that way, not with the parser the
  // policy uses.
  std::string url;
  for (char c : accepted) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos) violation(accepted, "", "a text without a scheme");
  const std::string scheme = zarnel::asciiLowercase(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") violation(accepted, "", "another scheme");
  if (url.compare(colon + 1, 2, "//") != 0) violation(accepted, "", "an address without a host");
  const std::size_t authorityStart = colon + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos
                                                               ? std::string::npos
                                                               : authorityEnd - authorityStart);
  if (authority.find('@') != std::string::npos) violation(accepted, "", "credentials");
  std::string host;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) violation(accepted, authority, "an unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // Both readings: raw (as the resolver reads it) and percent-decoded.
  checkHost(accepted, host, false);
  checkHost(accepted, percentDecoded(host), true);
  return 0;
}
