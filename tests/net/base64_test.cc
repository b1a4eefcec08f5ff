#include "core/net/base64.h"

#include <gtest/gtest.h>

namespace zarnel {
namespace {

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"job-1:0a9f", "am9iLTE6MGE5Zg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, AnythingElseDecodesToNothing) {
  for (const char* text : {"Zg=", "Zg", "Z===", "Zg=a", "Zg==Zg==", "Zm9v*A==", "Zm 9", "Zm9-",
                           "Zm9_"}) {
    EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zarnel
