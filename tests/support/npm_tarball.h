#ifndef ZARNEL_TESTS_SUPPORT_NPM_TARBALL_H_
#define ZARNEL_TESTS_SUPPORT_NPM_TARBALL_H_

#include <string>
#include <string_view>
#include <vector>

namespace zarnel::testing {

// One entry of a ustar archive made for a test. type is the header's type
// flag ('0' a file, '5' a folder, '2' a symbolic link, 'x' an extended
// header…); prefix fills the header's prefix field.
struct TarEntry {
  std::string name;
  std::string body = "";
  char type = '0';
  std::string prefix = "";
};

// A ustar archive of entries with correct checksums, ended by two zero
// blocks.
std::string tarArchive(const std::vector<TarEntry>& entries);

// data as one gzip member.
std::string gzipped(std::string_view data);

// Deno's npm package as the registry ships it: package/deno
// holding deno, beside package/package.json and package/README.md.
std::string denoPackage(const std::string& deno);

// A stand-in Deno: a shell script that answers "--version" as Deno 2.x
// does, with version.
std::string standInDeno(const std::string& version);

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_NPM_TARBALL_H_
