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

#include "core/policy/ascii_text.h"
#include "core/policy/engine_policy.h"
#include "core/policy/engine_policy_error.h"
#include "core/policy/unicode_text.h"

namespace {

[[noreturn]] void violation(std::string_view url, std::string_view host, const char* why) {
  std::fprintf(stderr, "accepted %s: url=[%.*s] host=[%.*s]\n", why, static_cast<int>(url.size()),
               url.data(), static_cast<int>(host.size()), host.data());
  std::abort();
}

bool inPrefix(std::uint32_t address, std::uint32_t prefix, int bits) {
  return (address >> (32 - bits)) == (prefix >> (32 - bits));
}

bool privateV4(std::uint32_t a) {
  // In 192.0.0.0/24, two anycast services are reachable from anywhere.
  if (a == 0xC0000009 || a == 0xC000000A) return false;
  static constexpr struct {
    std::uint32_t prefix;
    int bits;
  } kRanges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0A80000, 16}, {0xC0000000, 24},
      {0xC0000200, 24}, {0xC0586300, 24}, {0xC6120000, 15}, {0xC6336400, 24},
      {0xCB007100, 24}, {0xE0000000, 3},
  };
  for (const auto& range : kRanges) {
    if (inPrefix(a, range.prefix, range.bits)) return true;
  }
  return false;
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

// The IPv6 address as eight 16-bit groups.
std::array<unsigned, 8> groups(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> g;
  for (int i = 0; i < 8; ++i) g[i] = unsigned{b[2 * i]} << 8 | b[2 * i + 1];
  return g;
}

std::uint32_t v4From(unsigned high, unsigned low) { return std::uint32_t{high} << 16 | low; }

bool privateV6(const std::array<std::uint8_t, 16>& b) {
  const std::array<unsigned, 8> g = groups(b);
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (g[i] != 0) return false;
    }
    return true;
  };
  if (g[0] >= 0xFC00 && g[0] <= 0xFDFF) return true;  // unique local
  if (g[0] >= 0xFE80 && g[0] <= 0xFEBF) return true;  // link-local
  if (g[0] >= 0xFF00) return true;                    // multicast
  if (g[0] == 0x2001 && g[1] == 0x0DB8) return true;  // documentation
  if (g[0] == 0x3FFF && g[1] <= 0x0FFF) return true;  // documentation
  if (g[0] == 0x0100 && zeros(1, 4)) return true;     // discard
  if (g[0] == 0x0064 && g[1] == 0xFF9B && g[2] == 1) return true;  // local-use NAT64
  const std::uint32_t last = v4From(g[6], g[7]);
  if (zeros(0, 6)) return privateV4(last);                               // IPv4-compatible
  if (zeros(0, 5) && g[5] == 0xFFFF) return privateV4(last);             // mapped
  if (zeros(0, 4) && g[4] == 0xFFFF && g[5] == 0) return privateV4(last);  // SIIT
  if (g[0] == 0x0064 && g[1] == 0xFF9B && zeros(2, 6)) return privateV4(last);  // NAT64
  if (g[0] == 0x2002) return privateV4(v4From(g[1], g[2]));                     // 6to4
  if (g[0] == 0x2001 && g[1] == 0) {                                            // Teredo
    return privateV4(v4From(g[2], g[3])) || privateV4(~last);
  }
  return false;
}

bool endsWithLabel(const std::string& host, const std::string& name) {
  return host == name || (host.size() > name.size() &&
                          host.compare(host.size() - name.size() - 1, std::string::npos,
                                       "." + name) == 0);
}

bool localName(const std::string& host) {
  if (host == "ip6-localhost" || host == "ip6-loopback") return true;
  for (const char* name : {"localhost", "local", "localdomain", "lan", "home.arpa", "internal",
                           "intranet", "corp", "home"}) {
    if (endsWithLabel(host, name)) return true;
  }
  return false;
}

void checkHost(std::string_view url, std::string host, bool decoded) {
  host = zarnel::asciiLowercase(host);
  const std::size_t first = host.find_first_not_of('.');
  host = first == std::string::npos ? std::string()
                                    : host.substr(first, host.find_last_not_of('.') - first + 1);
  if (host.empty()) violation(url, host, "an empty host");
  if (localName(host)) violation(url, host, "a local name");
  // Raw escapes are harmless: no resolver takes "%31" for a digit.
  if (decoded && host.find('%') != std::string::npos) violation(url, host, "a percent sign");

  // The numeric reading the downloader's resolver makes of the host. A
  // number written any other way is allowed when it spells a public address,
  // but a resolver or proxy that reads leading zeros as decimal must not
  // find a private one either.
  bool canonical = false;
  if (std::optional<std::uint32_t> v4 = atonExact(host, &canonical)) {
    if (privateV4(*v4)) violation(url, host, "a private IPv4 address");
    if (!canonical) {
      std::string decimal;
      for (std::size_t i = 0; i < host.size(); ++i) {
        const bool partStart = i == 0 || host[i - 1] == '.';
        if (partStart && host[i] == '0' && i + 1 < host.size() && host[i + 1] >= '0' &&
            host[i + 1] <= '9') {
          continue;  // a leading zero, read as decimal
        }
        decimal += host[i];
      }
      bool ignored = false;
      std::optional<std::uint32_t> asDecimal = atonExact(decimal, &ignored);
      if (asDecimal && decimal.find_first_of("xX") == std::string::npos && privateV4(*asDecimal)) {
        violation(url, host, "a number whose decimal reading is private");
      }
    }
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
