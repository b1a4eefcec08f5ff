/*
 * Checks how yt-dlp release data is read: the signing key, the release document, version tags and
 * checksum lists. Input that breaks the rules must give nullopt or false, so many of the cases are
 * refusals. Except for the key test, which runs gpg, the cases work on strings in memory.
 */
#include "core/tools/yt_dlp_release.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/net/signature_verifier.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

// The shipped key is the one the pin names (gpg reads it independently).
TEST(YtDlpReleaseTest, TheShippedKeyHasThePinnedFingerprint) {
  std::optional<std::string> key = dearmor(kYtDlpSigningKey);
  ASSERT_TRUE(key);
  testing::TemporaryFolder folder;
  // The temporary folder holds the key file and also serves as gpg's home, so the user's own
  // keyring is not involved.
  std::ofstream(folder.path() + "/key.gpg", std::ios::binary) << *key;
  std::string listing;
  ASSERT_EQ(testing::runTool({"/usr/bin/gpg", "--homedir", folder.path(), "--batch",
                              "--with-colons", "--show-keys", folder.path() + "/key.gpg"},
                             &listing),
            0);
  // In gpg's colon format the fingerprint is the tenth field, hence nine colons after fpr; the
  // leading newline ties the match to a line's start.
  EXPECT_NE(listing.find("\nfpr:::::::::" + std::string(kYtDlpSigningFingerprint) + ":"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("yt-dlp signing key"), std::string::npos);
}

TEST(YtDlpReleaseTest, ReadsTheReleaseDocument) {
  std::optional<YtDlpRelease> release = parseYtDlpRelease(R"({
    "tag_name": "2025.11.12", "draft": false, "prerelease": false,
    "assets": [
      {"name": "yt-dlp", "browser_download_url": "https://github.com/d/2025.11.12/yt-dlp", "size": 3},
      {"name": "SHA2-256SUMS", "browser_download_url": "https://github.com/d/2025.11.12/SHA2-256SUMS"},
      {"name": 7, "browser_download_url": "https://x"},
      "junk"
    ]})");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "2025.11.12");
  // The numeric name and the bare string are skipped without failing the document.
  EXPECT_EQ(release->assets, (std::map<std::string, std::string>{
                                 {"yt-dlp", "https://github.com/d/2025.11.12/yt-dlp"},
                                 {"SHA2-256SUMS", "https://github.com/d/2025.11.12/SHA2-256SUMS"}}));
  // In turn: no JSON, not an object, no assets, a tag that is no version, a draft, and a tag that
  // is not a string.
  for (const char* bad : {"", "[]", R"({"tag_name":"2025.11.12"})",
                          R"({"tag_name":"../etc","assets":[]})",
                          R"({"tag_name":"2025.11.12","draft":true,"assets":[]})",
                          R"({"tag_name":12,"assets":[]})"}) {
    EXPECT_EQ(parseYtDlpRelease(bad), std::nullopt) << bad;
  }
}

// Tags as yt-dlp publishes them: stable, a stable re-release, nightly and
// master builds (with the time of day); nothing longer or otherwise shaped.
TEST(YtDlpReleaseTest, VersionsAreYtDlpsTagsComparedNumberByNumber) {
  for (const char* good : {"2025.11.12", "2023.03.04", "2021.02.04.1", "2025.11.12.232907",
                           "2026.12.15.233000", "2026.01.02.000102", "2025.9.1"}) {
    EXPECT_TRUE(isReleaseVersion(good)) << good;
  }
  std::string huge = "2099.01.02";
  while (huge.size() < (3800u << 10)) huge += ".1";  // a 3.8 MB tag
  // Read these against the good tags: a fourth part of six digits passes and one of seven fails,
  // and a fifth part fails even when short.
  for (const std::string& bad :
       {std::string(""), std::string("2025"), std::string("2025.11"), std::string("1.0"),
        std::string("2025..11"), std::string(".2025.11.12"), std::string("2025.11.12."),
        std::string("v2025.11.12"), std::string("2025.11.12 "), std::string("../1"),
        std::string("1.1234567890"), std::string("2025.11.12.1.1"), std::string("20251.11.12"),
        std::string("2025.111.12"), std::string("2025.11.123"), std::string("2025.11.12.1234567"),
        std::string("nightly@2025.11.12"), huge}) {
    EXPECT_FALSE(isReleaseVersion(bad)) << bad.substr(0, 40);
  }
  EXPECT_EQ(parseYtDlpRelease(R"({"tag_name":")" + huge + R"(","assets":[]})"), std::nullopt);
  EXPECT_TRUE(compareReleaseVersions("2025.11.12", "2025.11.12") == 0);
  EXPECT_TRUE(compareReleaseVersions("2025.11.12", "2025.11.13") < 0);
  EXPECT_TRUE(compareReleaseVersions("2025.12.01", "2025.11.30") > 0);
  EXPECT_TRUE(compareReleaseVersions("2025.9.1", "2025.10.1") < 0);  // not as text
  EXPECT_TRUE(compareReleaseVersions("2025.11.12.1", "2025.11.12") > 0);
}

TEST(YtDlpReleaseTest, ChecksumListsAreReadLineByLine) {
  const std::string hash(64, 'a');
  // yt-dlp.exe comes first, so matching by prefix would return the b hash. The other lines add a
  // CRLF ending, and an asterisk before the name with an uppercase hash that comes back in
  // lowercase.
  const std::string list = std::string(64, 'b') + "  yt-dlp.exe\n" + hash + "  yt-dlp\r\n" +
                           std::string(64, 'C') + " *yt-dlp_linux\n";
  EXPECT_EQ(listedChecksum(list, "yt-dlp"), hash);
  EXPECT_EQ(listedChecksum(list, "yt-dlp_linux"), std::string(64, 'c'));
  EXPECT_EQ(listedChecksum(list, "yt-dlp_macos"), std::nullopt);
  // One digit short, then a letter outside hex, then a single space where two characters must part
  // hash and name.
  EXPECT_EQ(listedChecksum(std::string(63, 'a') + "  yt-dlp\n", "yt-dlp"), std::nullopt);
  EXPECT_EQ(listedChecksum(std::string(64, 'g') + "  yt-dlp\n", "yt-dlp"), std::nullopt);
  EXPECT_EQ(listedChecksum(hash + " yt-dlp\n", "yt-dlp"), std::nullopt);
}

}  // namespace
}  // namespace zarnel
