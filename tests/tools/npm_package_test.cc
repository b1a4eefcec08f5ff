/*
 * Feeds archives built in memory to npmPackageFile(), which gives back the bytes of one named file
 * or nothing. The first table holds packages that must be accepted, the second holds entries that
 * must get the whole package refused, and the third damages a good archive in its tar headers or
 * its gzip stream. Archives pass through tarArchive() and gzipped(), with resealed() in between
 * where a header was edited.
 */
#include "core/tools/npm_package.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/npm_tarball.h"

namespace zarnel {
namespace {

using testing::TarEntry;
using testing::gzipped;
using testing::tarArchive;

// Tested from both sides: a file of 4096 bytes is taken and one of 4097 is refused.
constexpr size_t kLimit = 4096;
const std::string kDeno = testing::standInDeno("2.9.6");

const TarEntry kManifest{"package/package.json", "{}"};

// The first header's checksum made right again after an edit, so that the
// edit itself is what the reader meets.
std::string resealed(std::string tar) {
  // A tar checksum is the sum of the header's 512 bytes with its own 8-byte field counted as
  // spaces, so the spaces must go in before the sum is taken.
  tar.replace(148, 8, "        ");
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  char field[8];
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  // Digits and terminating NUL make the 7 bytes copied next, and the field's last byte remains a
  // space.
  std::snprintf(field, sizeof field, "%06o", sum);
  tar.replace(148, 7, field, 7);
  return tar;
}

TEST(NpmPackageTest, TakesTheOneFileFromAWellFormedPackage) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"as the registry ships it", {{"package/deno", kDeno}, kManifest}},
      {"after the other files", {kManifest, {"package/deno", kDeno}}},
      {"with folders listed", {{"package/", "", '5'}, {"package/deno", kDeno}}},
      {"named through the prefix field", {{"deno", kDeno, '0', "package"}}},
      {"with the old regular-file flag", {{"package/deno", kDeno, '\0'}}},
      {"exactly at the limit", {{"package/deno", std::string(kLimit, 'd')}}},
      {"empty", {{"package/deno", ""}}},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (const TarEntry& entry : c.entries) {
      if (entry.name == "package/deno" || entry.prefix == "package") expected = entry.body;
    }
    // A missing result never equals a string, so the "empty" case demands a result that holds ""
    // and not nullopt.
    EXPECT_EQ(npmPackageFile(gzipped(tarArchive(c.entries)), "package/deno", kLimit), expected)
        << c.what;
  }
}

// In many cases a good package/deno is present as well, so skipping the odd entry is not enough:
// it must spoil the whole package. Extended headers and GNU long names can rename the entry after
// them, which is why they are refused and not ignored.
TEST(NpmPackageTest, RefusesAnythingButPlainFilesAndTheOneExpected) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"no such file", {kManifest}},
      {"the file twice", {{"package/deno", kDeno}, {"package/deno", "#!/bin/sh\nevil\n"}}},
      {"a symbolic link in its place", {{"package/deno", "", '2'}}},
      {"a hard link in its place", {{"package/deno", "", '1'}}},
      {"a link beside it", {{"package/deno", kDeno}, {"package/lib", "", '2'}}},
      {"a device beside it", {{"package/deno", kDeno}, {"package/null", "", '3'}}},
      {"an extended header", {{"PaxHeader/deno", "30 path=package/../../deno\n", 'x'},
                              {"package/deno", kDeno}}},
      {"a global extended header", {{"pax_global_header", "", 'g'}, {"package/deno", kDeno}}},
      {"a GNU long name", {{"././@LongLink", "package/deno", 'L'}, {"x", kDeno}}},
      {"a parent part beside it", {{"package/deno", kDeno}, {"package/../../.bashrc", "x"}}},
      {"an absolute name beside it", {{"package/deno", kDeno}, {"/etc/cron.d/x", "x"}}},
      {"a dot part", {{"package/./deno", kDeno}, {"package/deno", kDeno}}},
      {"an empty part", {{"package//deno", kDeno}}},
      {"a control character in a name", {{"package/deno", kDeno}, {"package/a\nb", "x"}}},
      {"a folder with a body", {{"package/", "x", '5'}, {"package/deno", kDeno}}},
      {"over the limit", {{"package/deno", std::string(kLimit + 1, 'd')}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(npmPackageFile(gzipped(tarArchive(c.entries)), "package/deno", kLimit),
              std::nullopt)
        << c.what;
  }
}

TEST(NpmPackageTest, RefusesDamagedArchives) {
  const std::string tar = tarArchive({{"package/deno", kDeno}, kManifest});
  const std::string good = gzipped(tar);
  ASSERT_EQ(npmPackageFile(good, "package/deno", kLimit), kDeno);
  // Resealing alone changes nothing the reader objects to, so the resealed cases below are refused
  // for their edit.
  ASSERT_EQ(npmPackageFile(gzipped(resealed(tar)), "package/deno", kLimit), kDeno);
  std::string badSum = tar;
  badSum[140] = badSum[140] == '1' ? '2' : '1';  // the time, harmless but for the sum
  std::string notUstar = tar;
  notUstar.replace(257, 5, "gnutr");
  std::string badSize = tar;
  badSize.replace(124, 11, "0000000009x");
  std::string afterEnd = tar;
  // The last byte belongs to the padding, which no header checksum covers, so no resealing is
  // needed.
  afterEnd.back() = 'x';
  std::string hugeSize = tar;
  // The largest size eleven octal digits can express, 8589934591 bytes: well-formed, but far
  // beyond the archive and too big for 32 bits.
  hugeSize.replace(124, 11, "77777777777");
  struct Case {
    const char* what;
    std::string tgz;
  } cases[] = {
      {"a header whose checksum does not hold", gzipped(badSum)},
      {"no ustar magic", gzipped(resealed(notUstar))},
      {"a size that is not octal", gzipped(resealed(badSize))},
      {"a size past the end", gzipped(resealed(hugeSize))},
      {"data after the end blocks", gzipped(afterEnd)},
      {"cut inside the archive", gzipped(tar.substr(0, 700))},
      {"cut inside the gzip stream", good.substr(0, good.size() / 2)},
      {"without the gzip trailer", good.substr(0, good.size() - 4)},
      {"bytes after the gzip stream", good + "junk"},
      {"a second gzip member", good + good},
      {"not gzip at all", tar},
      {"a bomb past the limit", gzipped(tarArchive({{"package/x", std::string(2 << 20, '\0')},
                                                    {"package/deno", kDeno}}))},
      {"nothing", ""},
  };
  // A cut at 700 bytes falls 188 bytes after the first header. Dropping 4 bytes takes away the
  // length that ends the gzip trailer. The bomb is 2 MiB of zeros, which compress to very little,
  // so the limit has to hold for unpacked data, even in a file nobody asked for.
  for (const Case& c : cases) {
    EXPECT_EQ(npmPackageFile(c.tgz, "package/deno", kLimit), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace zarnel
