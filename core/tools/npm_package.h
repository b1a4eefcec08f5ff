#ifndef ZARNEL_CORE_TOOLS_NPM_PACKAGE_H_
#define ZARNEL_CORE_TOOLS_NPM_PACKAGE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarnel {

// The bytes of one file of an npm package (a gzip-compressed ustar archive,
// as the registry serves it), read strictly: the archive must hold nothing
// but regular files and folders, with relative names free of "." and ".."
// parts, valid header checksums and sizes, and exactly one entry called
// name, of at most limit bytes. Anything else (a link, a device, an
// extended header, trailing garbage inside the gzip stream, a second member,
// more than limit plus 1 MiB unpacked) gives nothing. Decompresses with
// zlib. Pure and thread-safe.
std::optional<std::string> npmPackageFile(std::string_view tgz, std::string_view name,
                                          size_t limit);

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_NPM_PACKAGE_H_
