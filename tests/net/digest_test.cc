#include "core/net/digest.h"

#include <gtest/gtest.h>

namespace zarnel {
namespace {

// FIPS 180-2 vectors, and lengths around the one- and two-block padding.
TEST(DigestTest, SHA256KnownDigests) {
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.data), c.digest) << c.data.size();
    EXPECT_TRUE(isSHA256Hex(c.digest)) << c.digest;
  }
}

// FIPS 180-2 vectors, as npm writes a package's integrity.
TEST(DigestTest, SHA512IntegrityKnownDigests) {
  struct Case {
    std::string data;
    const char* integrity;
  } cases[] = {
      {"", "sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
      {"abc", "sha512-3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
  };
  for (const Case& c : cases) EXPECT_EQ(sha512Integrity(c.data), c.integrity) << c.data;
}

TEST(DigestTest, OnlyTheDigestsOwnFormIsADigest) {
  const std::string digest(sha256Hex("abc"));
  std::string upper = digest;
  upper[0] = 'B';
  std::string outside = digest;
  outside[63] = 'g';
  for (const std::string& text : {digest.substr(1), digest + "0", upper, outside, std::string()}) {
    EXPECT_FALSE(isSHA256Hex(text)) << text;
  }
}

}  // namespace
}  // namespace zarnel
