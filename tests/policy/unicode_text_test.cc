#include <string>

#include <gtest/gtest.h>

#include "core/policy/unicode_text.h"

namespace zarnel {
namespace {

TEST(UnicodeTextTest, LowerCasesWithTheFullMapping) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Sign In 403", "sign in 403"},
      {"\u212Aelvin", "kelvin"},             // KELVIN SIGN -> ASCII k
      {"LOG\u0130N", "logi\u0307n"},         // capital I with dot -> i + combining dot
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},    // Latin-1
      {"\u0100\u0102", "\u0101\u0103"},      // alternating pairs
      {"\u0391\u03A3", "\u03B1\u03C3"},      // Greek, no final-sigma context
      {"\u0410\u042F", "\u0430\u044F"},      // Cyrillic
      {"\uFF21\uFF3A", "\uFF41\uFF5A"},      // full-width letters
      {"\U00010400", "\U00010428"},          // Deseret, four bytes
      {"\u212B", "\u00E5"},                  // ANGSTROM SIGN
      {"下载失败", "下载失败"},
      {"a\xff" "B\xc3", "a\xff" "b\xc3"},    // invalid bytes pass through
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},    // an encoded surrogate is invalid
      {"\xc0\xaf" "A", "\xc0\xaf" "a"},      // overlong form is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(unicodeLowercase(c.in), c.out) << c.in;
}

TEST(UnicodeTextTest, ValidUTF8) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {std::string("a\0b", 3), true},
      {"下载 ok", true},
      {"\xc2\x80", true},           // U+0080, the first two-byte form
      {"\xdf\xbf", true},           // U+07FF
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xed\x9f\xbf", true},       // U+D7FF, below the surrogates
      {"\xee\x80\x80", true},       // U+E000, above them
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\x80", false},               // a continuation byte alone
      {"a\xbf", false},
      {"\xc0\xaf", false},           // overlong "/"
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},       // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},   // overlong U+FFFF
      {"\xed\xa0\x80", false},       // U+D800
      {"\xed\xbf\xbf", false},       // U+DFFF
      {"\xf4\x90\x80\x80", false},   // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
      {"\xfe", false},
      {"\xff", false},
      {"\xe4\xb8", false},           // truncated at the end
      {"\xe4\xb8" "a", false},       // cut short by another character
      {"\xf0\x90\x80", false},
      {"\xc3" "a", false},
      {"ok \xe4\xb8\x8b\xe4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.text), c.valid) << c.text;
}

// Every byte that starts no valid code point becomes one U+FFFD; valid
// characters around it stay as they were.
TEST(UnicodeTextTest, ReplacesInvalidBytes) {
  const std::string r = "\uFFFD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"下载 ok", "下载 ok"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff", r},
      {"a\xbf" "b", "a" + r + "b"},
      {"\xc0\xaf", r + r},          // overlong "/"
      {"\xed\xa0\x80", r + r + r},  // a surrogate
      {"\xe4\xb8", r + r},          // cut short at the end
      {"\xe4\xb8" "下", r + r + "下"},
      {"ok \xe4\xb8\x8b\xe4", "ok 下" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaceInvalidUTF8(c.in), c.out) << c.in;
    EXPECT_TRUE(isValidUTF8(replaceInvalidUTF8(c.in))) << c.in;
  }
}

// The two trims side by side: all white space and line breaks, or only the
// blanks (tab and the space separators) around a header value.
TEST(UnicodeTextTest, TrimsAtBothEnds) {
  const struct {
    const char* in;
    const char* whitespace;
    const char* blanks;
  } cases[] = {
      {"", "", ""},
      {" a b ", "a b", "a b"},
      {" \t\r\n\v\f", "", "\r\n\v\f"},
      {"\r\n x \r\n", "x", "\r\n x \r\n"},
      {"\t\u00A0\u1680\u2000\u200Ax\u202F\u205F\u3000", "x", "x"},
      {"\u3000second\u3000", "second", "second"},
      {"\u3000\u2003x\u2028\u2029\u0085", "x", "x\u2028\u2029\u0085"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // ZERO WIDTH SPACE is not Zs
      {"\u180Ex", "\u180Ex", "\u180Ex"},  // nor is the Mongolian vowel separator any more
      {"\xff x \xff", "\xff x \xff", "\xff x \xff"},
      {"\u3000\xff", "\xff", "\xff"},
      {" \xc2 ", "\xc2", "\xc2"},  // a lead byte without its continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimUnicodeWhitespace(c.in), c.whitespace) << c.in;
    EXPECT_EQ(trimSpacesAndTabs(c.in), c.blanks) << c.in;
  }
}

TEST(UnicodeTextTest, ClassesNumbers) {
  for (char32_t c : {U'0', U'9', U'\uFF10', U'\u0663', U'\u00B9', U'\u00BD', U'\u2163',
                     U'\u3007', U'\U0001D7CE'}) {
    EXPECT_TRUE(isUnicodeNumber(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'.', U'x', U'\uFF41', U'\u4E00', U' '}) {
    EXPECT_FALSE(isUnicodeNumber(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTextTest, TruncateCutsAtCharacterBoundaries) {
  const struct {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"视频标题", 4, "视频标题"},
      {"视频标题长", 4, "视频标…"},
      {"a\xff" "b", 3, "a\xff" "b"},    // an invalid byte counts as one character
      {"a\xff" "bc", 3, "a\xff" "…"},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateCharacters(c.text, c.limit, "…"), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace zarnel
