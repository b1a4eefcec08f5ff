#ifndef ZARNEL_CORE_POLICY_UNICODE_TEXT_H_
#define ZARNEL_CORE_POLICY_UNICODE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zarnel {

// Unicode helpers over UTF-8 text, driven by tables generated from one
// Unicode version (scripts/gen_unicode_tables.py). All functions are pure
// and thread-safe. Protocol text, which compares without regard to ASCII
// case only, has its helpers in ascii_text.h.

// Decodes the code point starting at text[*pos] and advances *pos past it.
// Overlong forms, surrogates, values above U+10FFFF and truncated sequences
// are invalid: then returns false and advances *pos by one byte.
bool decodeUTF8(std::string_view text, std::size_t* pos, char32_t* out);

// True when every code point of text decodes as above: well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// text with every byte that does not start a valid code point (as
// decodeUTF8 judges) replaced by U+FFFD: always valid UTF-8.
std::string replaceInvalidUTF8(std::string_view text);

// Full Unicode lower-case mapping, code point by code point and without
// context (U+0130 becomes "i" + U+0307, U+212A KELVIN SIGN becomes "k");
// invalid bytes pass through unchanged.
std::string unicodeLowercase(std::string_view text);

// The two trims below return a part of text. An invalid byte counts as a
// character that is not trimmed.

// The text without the Unicode white space and line breaks at either end
// (general categories Zs, Zl, Zp, tab to carriage return, U+0085).
std::string_view trimUnicodeWhitespace(std::string_view text);

// The text without the tabs and space separators (general category Zs) at
// either end: the blanks around a header value. Line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text);

// text when it has at most `limit` characters (code points; an invalid byte
// counts as one); otherwise its first characters, cut at a character
// boundary, followed by `ellipsis`, `limit` characters in all.
std::string truncateCharacters(std::string_view text, std::size_t limit, std::string_view ellipsis);

// True for characters Unicode classes as numbers (Nd, Nl, No): digits of
// every script, letter numbers, fractions and the like.
bool isUnicodeNumber(char32_t c);

}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_UNICODE_TEXT_H_
