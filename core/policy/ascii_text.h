#ifndef ZARNEL_CORE_POLICY_ASCII_TEXT_H_
#define ZARNEL_CORE_POLICY_ASCII_TEXT_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zarnel {

// ASCII helpers for protocol text (header names, schemes, numbers, hex),
// which compares without regard to ASCII case only. Bytes outside ASCII
// are never letters, digits or blanks here, and the current C locale plays
// no part. All functions are pure and thread-safe. For people's text see
// unicode_text.h.

constexpr bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool isASCIIAlphanumeric(char c) {
  return isASCIIDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hex digit in either case (0 to 15); -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (isASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "A" to "Z" become "a" to "z"; every other byte stays, so non-ASCII text
// (valid or not) passes through unchanged.
std::string asciiLowercase(std::string_view text);

// True when a and b have the same length and differ only in ASCII case.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// A part of text without the spaces and tabs at either end (HTTP's optional
// white space; other blanks stay).
std::string_view trimASCIISpacesAndTabs(std::string_view text);

// Two lower-case hex digits for each byte, in order.
std::string lowercaseHex(std::span<const unsigned char> bytes);

}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_ASCII_TEXT_H_
