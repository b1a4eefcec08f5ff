#include "core/policy/host_judgement.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/address_ranges.h"
#include "core/policy/unicode_text.h"

namespace zarnel {
namespace EnginePolicy {
namespace {

// Full-width forms of ASCII (U+FF01 to U+FF5E) and the ideographic full
// stops become ASCII, as the name's encoding for the network (IDNA) makes
// them: "１０．０．０．５" is asked for as 10.0.0.5.
std::string foldFullWidth(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c;
    if (!decodeUTF8(text, &pos, &c)) {
      folded.push_back(text[start]);
    } else if (c >= U'\uFF01' && c <= U'\uFF5E') {
      folded.push_back(static_cast<char>(c - 0xFF01 + 0x21));
    } else if (c == U'\u3002' || c == U'\uFF61') {
      folded.push_back('.');
    } else {
      folded.append(text.substr(start, pos - start));
    }
  }
  return folded;
}

std::vector<std::string_view> dotPieces(std::string_view host) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    if (dot > start) pieces.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return pieces;
}

bool isDecimal(std::string_view piece) {
  return !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isHexNumber(std::string_view piece) {
  return piece.size() > 2 && piece.starts_with("0x") &&
         piece.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

// The value of one part of a numeric host, or nothing when this reading
// does not take it for a number. Values beyond 32 bits are no address.
std::optional<std::uint64_t> partValue(std::string_view piece, bool leadingZeroIsOctal) {
  unsigned base = 10;
  if (piece.starts_with("0x")) {
    if (!isHexNumber(piece)) return std::nullopt;
    piece.remove_prefix(2);
    base = 16;
  } else if (!isDecimal(piece)) {
    return std::nullopt;
  } else if (leadingZeroIsOctal && piece.size() > 1 && piece[0] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (char ch : piece) {
    const unsigned digit = ch <= '9' ? static_cast<unsigned>(ch - '0')
                                     : static_cast<unsigned>(ch - 'a' + 10);
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// The IPv4 address that one reading makes of the parts: a, a.b, a.b.c or
// a.b.c.d, the last part filling the bytes the others leave (inet_aton's
// rule).
std::optional<std::array<std::uint8_t, 4>> readAddress(const std::vector<std::string_view>& parts,
                                                       bool leadingZeroIsOctal) {
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::optional<std::uint64_t> value = partValue(parts[i], leadingZeroIsOctal);
    if (!value) return std::nullopt;
    const bool last = i + 1 == parts.size();
    const unsigned bits = last ? 8 * static_cast<unsigned>(4 - i) : 8;
    if (bits < 32 && *value >> bits != 0) return std::nullopt;
    address |= last ? *value : *value << (8 * (3 - i));
  }
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

// Digits and dots only, counting digits of every script.
bool isMadeOfNumbers(std::string_view host) {
  std::size_t pos = 0;
  while (pos < host.size()) {
    char32_t c;
    if (!decodeUTF8(host, &pos, &c) || (c != '.' && !isUnicodeNumber(c))) return false;
  }
  return true;
}

// The verdict on a host that a resolver or a proxy may take for an IPv4
// number, or nothing when it is a name.
std::optional<bool> numericVerdict(std::string_view host) {
  const std::vector<std::string_view> parts = dotPieces(host);
  bool allParts = !parts.empty();
  for (std::string_view part : parts) allParts = allParts && (isDecimal(part) || isHexNumber(part));
  // "0x" alone, or followed by digits of another script: a number to some.
  if (!allParts && !isMadeOfNumbers(host) &&
      !(host.starts_with("0x") && isMadeOfNumbers(host.substr(2)))) {
    return std::nullopt;
  }
  bool anyReading = false;
  for (bool octal : {true, false}) {
    if (auto address = readAddress(parts, octal)) {
      if (isLocalOrReservedIPv4(*address)) return true;
      anyReading = true;
    }
  }
  return !anyReading;
}

// An optional sign and ASCII digits with a value of 0 to 255; with "-"
// only zero.
std::optional<std::uint8_t> octetValue(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (!isDecimal(piece)) return std::nullopt;
  unsigned value = 0;
  for (char ch : piece) {
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

bool isForbiddenHost(std::string_view written) {
  std::string host = foldFullWidth(unicodeLowercase(written));
  const std::size_t first = host.find_first_not_of('.');
  if (first == std::string::npos) return true;
  host = host.substr(first, host.find_last_not_of('.') - first + 1);

  if (isLocalOnlyName(host) || host.find('%') != std::string::npos) return true;
  if (std::optional<bool> verdict = numericVerdict(host)) return *verdict;

  if (host.find(':') != std::string::npos) {
    // inet_pton reads a C string: a NUL would hide the rest.
    std::array<std::uint8_t, 16> bytes;
    if (host.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) {
      return false;
    }
    return isLocalOrReservedIPv6(bytes);
  }

  std::vector<std::uint8_t> octets;
  for (std::string_view piece : dotPieces(host)) {
    if (auto value = octetValue(piece)) octets.push_back(*value);
  }
  return octets.size() == 4 && isLocalOrReservedIPv4({octets[0], octets[1], octets[2], octets[3]});
}

}  // namespace EnginePolicy
}  // namespace zarnel
