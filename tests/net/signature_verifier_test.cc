/*
 * Checks that damaged armour around a key is refused as a whole, and that a signature counts when
 * it fits the exact data and comes from the key whose fingerprint was pinned.
 */
#include "core/net/signature_verifier.h"

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "tests/support/release_server.h"

namespace zarnel {
namespace {

TEST(DearmorTest, PassesBinaryThroughAndRefusesDamagedArmour) {
  EXPECT_EQ(dearmor("\x99\x01\x0d binary"), "\x99\x01\x0d binary");
  // The '*' is no base64 character, so nothing is decoded from the letters around it.
  EXPECT_EQ(dearmor("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ*N\n-----END PGP PUBLIC KEY BLOCK-----\n"),
            std::nullopt);
  // These letters are valid, but the END line is missing, as in a key cut short.
  EXPECT_EQ(dearmor("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQIN\n"), std::nullopt);
}

// gpgv itself, with keys made for the test.
TEST(GpgvVerifierTest, OnlyTheTrustedKeysSignaturesOverTheDataCount) {
  const testing::TestSigningKey trusted("Trusted"), stranger("Stranger");
  const std::string data = "0123  yt-dlp\n";
  const std::string signature = trusted.sign(data);
  GpgvVerifier verifier(trusted.publicKey(), trusted.fingerprint());
  EXPECT_TRUE(verifier.verify(data, signature));
  EXPECT_FALSE(verifier.verify(data + " ", signature));
  EXPECT_FALSE(verifier.verify(data, stranger.sign(data)));
  EXPECT_FALSE(verifier.verify(data, ""));
  EXPECT_FALSE(verifier.verify(data, signature.substr(0, signature.size() / 2)));

  // The pin decides even over a keyring that holds the signer.
  GpgvVerifier wrongPin(trusted.publicKey(), stranger.fingerprint());
  EXPECT_FALSE(wrongPin.verify(data, signature));
  GpgvVerifier bothKeys(trusted.publicKey() + stranger.publicKey(), trusted.fingerprint());
  EXPECT_TRUE(bothKeys.verify(data, signature));
  EXPECT_FALSE(bothKeys.verify(data, stranger.sign(data)));

  // A caller can tell "could not check" from "bad signature": the first throws, the second returns
  // false.
  GpgvVerifier noGpgv(trusted.publicKey(), trusted.fingerprint(), "/nonexistent/gpgv");
  EXPECT_THROW(noGpgv.verify(data, signature), EngineError);
}

}  // namespace
}  // namespace zarnel
