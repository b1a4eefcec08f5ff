#include "tests/support/npm_tarball.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zarnel::testing {
namespace {

void field(std::string& header, size_t offset, size_t size, std::string_view text) {
  header.replace(offset, std::min(text.size(), size), text.substr(0, size));
}

std::string octal(uint64_t value, size_t width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

std::string tarArchive(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& entry : entries) {
    std::string header(512, '\0');
    field(header, 0, 100, entry.name);
    field(header, 100, 8, octal(entry.type == '5' ? 0755 : 0644, 8));
    field(header, 108, 8, octal(0, 8));
    field(header, 116, 8, octal(0, 8));
    field(header, 124, 12, octal(entry.body.size(), 12));
    field(header, 136, 12, octal(499162500, 12));
    field(header, 148, 8, "        ");
    header[156] = entry.type;
    if (entry.type == '2' || entry.type == '1') field(header, 157, 100, "/etc/passwd");
    field(header, 257, 6, std::string_view("ustar\0", 6));
    field(header, 263, 2, "00");
    field(header, 345, 155, entry.prefix);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    field(header, 148, 8, octal(sum, 7));
    out += header;
    out += entry.body;
    out.append((512 - entry.body.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string gzipped(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string denoPackage(const std::string& deno) {
  return gzipped(tarArchive({
      {"package/deno", deno},
      {"package/package.json", R"({"name":"@deno/linux-x64-glibc","version":"2.9.6"})"},
      {"package/README.md", "# @deno/linux-x64-glibc\n"},
  }));
}

std::string standInDeno(const std::string& version) {
  return "#!/bin/sh\n"
         "echo 'deno " + version + " (stable, release, x86_64-unknown-linux-gnu)'\n"
         "echo 'v8 15.0.245.2-rusty'\n"
         "echo 'typescript 6.0.3'\n";
}

}  // namespace zarnel::testing
