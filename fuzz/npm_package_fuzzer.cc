// Checks the npm package reader on any archive (the fuzzed bytes, gzipped
// here so that the reader's tar rules are what is explored): it never reads
// out of bounds, and what it returns is at most the limit and a run of the
// archive's own bytes.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/npm_package.h"

namespace {

constexpr std::size_t kLimit = 1 << 16;

std::string gzipped(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view tar(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> file = zarnel::npmPackageFile(gzipped(tar), "package/deno", kLimit);
  if (file && (file->size() > kLimit || tar.find(*file) == std::string_view::npos)) std::abort();
  // Raw bytes are no gzip stream: nothing, and no crash.
  if (size < 2 || data[0] != 0x1f || data[1] != 0x8b) {
    if (zarnel::npmPackageFile(tar, "package/deno", kLimit)) std::abort();
  }
  return 0;
}
