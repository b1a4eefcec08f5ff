#include <string>

#include <gtest/gtest.h>

#include "core/policy/ascii_text.h"

namespace zarnel {
namespace {

TEST(ASCIITextTest, LowerCasesASCIIOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"X-ZARNEL-Request: 1", "x-zarnel-request: 1"},
      {"@AZ[`az{", "@az[`az{"},             // the neighbours of A-Z and a-z stay
      {"\u00C9T\u00C9", "\u00C9t\u00C9"},    // Latin-1 capitals stay
      {"\u212A\u0130", "\u212A\u0130"},      // so do KELVIN SIGN and capital I with dot
      {"\xff" "A\xc3", "\xff" "a\xc3"},      // invalid bytes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(asciiLowercase(c.in), c.out) << c.in;
}

TEST(ASCIITextTest, ComparesWithoutASCIICaseOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Basic", "bASIC", true},
      {"http://", "HTTP://", true},
      {"basic", "basic ", false},     // lengths differ
      {"@[`{", "`{@[", false},        // the neighbours of the letters are not letters
      {"\u00C9", "\u00E9", false},    // nor are Latin-1 capitals
  };
  for (const auto& c : cases) EXPECT_EQ(equalsIgnoringASCIICase(c.a, c.b), c.equal) << c.a;
}

TEST(ASCIITextTest, TrimsOnlySpacesAndTabs) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t", ""},
      {"\t a b \t", "a b"},
      {"\r\nx\v\f", "\r\nx\v\f"},
      {"\u00A0x\u3000", "\u00A0x\u3000"},  // Unicode blanks stay
  };
  for (const auto& c : cases) EXPECT_EQ(trimASCIISpacesAndTabs(c.in), c.out) << c.in;
}

TEST(ASCIITextTest, HexDigitsBothWays) {
  const struct {
    char c;
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                {'/', -1}, {':', -1}, {'g', -1}, {'G', -1}, {'@', -1}, {'`', -1}, {'\xb0', -1}};
  for (const auto& d : digits) EXPECT_EQ(hexDigitValue(d.c), d.value) << d.c;

  const unsigned char bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xf0, 0xff};
  EXPECT_EQ(lowercaseHex(bytes), "00090a7f80f0ff");
  EXPECT_EQ(lowercaseHex({}), "");
}

}  // namespace
}  // namespace zarnel
