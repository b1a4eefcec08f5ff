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

TEST(UnicodeTextTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\u3000\u00A0\u2003x\u2028\u2029\u0085", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // ZERO WIDTH SPACE is no white space
      {"\xff x \xff", "\xff x \xff"},
      {"\u3000\xff", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeWhitespace(c.in), c.out) << c.in;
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

}  // namespace
}  // namespace zarnel
