#include "core/tools/npm_package.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace zarnel {
namespace {

constexpr size_t kBlock = 512;
// What besides the one file the whole archive may unpack to: headers, the
// package's manifest and readme, padding.
constexpr size_t kRoom = 1 << 20;

// The whole gzip stream (one member, nothing after it), at most limit bytes
// unpacked.
std::optional<std::string> gunzip(std::string_view data, size_t limit) {
  z_stream stream{};
  // 16 + 15: a gzip wrapper only, the largest window.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  // The trailer's size (modulo 2^32) lets the buffer be sized once.
  if (data.size() >= 4) {
    const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    uint32_t announced = tail[0] | tail[1] << 8 | tail[2] << 16 | uint32_t{tail[3]} << 24;
    out.reserve(std::min<size_t>(announced, limit));
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  if (data.size() != stream.avail_in) {
    inflateEnd(&stream);
    return std::nullopt;
  }
  char chunk[1 << 16];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof chunk - stream.avail_out;
    if (out.size() + produced > limit) result = Z_DATA_ERROR;
    else out.append(chunk, produced);
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) result = Z_BUF_ERROR;
  }
  bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// A NUL- or space-terminated octal field, as ustar writes sizes and sums.
std::optional<uint64_t> octal(std::string_view field) {
  size_t start = field.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  size_t i = start;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  if (i == start) return std::nullopt;
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  return value;
}

std::string_view cString(std::string_view field) {
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

bool checksumHolds(std::string_view header) {
  std::optional<uint64_t> recorded = octal(header.substr(148, 8));
  if (!recorded) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *recorded;
}

// A relative name without empty, "." or ".." parts (a folder's trailing
// slash aside).
bool isPlainName(std::string_view name, bool folder) {
  if (folder && name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.front() == '/') return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> npmPackageFile(std::string_view tgz, std::string_view name,
                                          size_t limit) {
  std::optional<std::string> tar = gunzip(tgz, limit + kRoom);
  if (!tar) return std::nullopt;
  std::string_view rest(*tar);
  std::optional<std::pair<size_t, size_t>> found;  // offset and size in *tar
  while (true) {
    if (rest.size() < kBlock) return std::nullopt;
    std::string_view header = rest.substr(0, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      // The end: zero blocks only from here on.
      if (rest.find_first_not_of('\0') != std::string_view::npos) return std::nullopt;
      break;
    }
    if (cString(header.substr(257, 6)) != "ustar" || !checksumHolds(header)) return std::nullopt;
    std::optional<uint64_t> size = octal(header.substr(124, 12));
    if (!size) return std::nullopt;
    char type = header[156];
    bool folder = type == '5';
    if (!folder && type != '0' && type != '\0') return std::nullopt;
    std::string full(cString(header.substr(345, 155)));
    if (!full.empty()) full += '/';
    full += cString(header.substr(0, 100));
    if (!isPlainName(full, folder) || (folder && *size != 0)) return std::nullopt;
    rest.remove_prefix(kBlock);
    if (*size > rest.size()) return std::nullopt;
    if (full == name) {
      if (found || *size > limit) return std::nullopt;
      found = {static_cast<size_t>(rest.data() - tar->data()), static_cast<size_t>(*size)};
    }
    size_t padded = (static_cast<size_t>(*size) + kBlock - 1) / kBlock * kBlock;
    rest.remove_prefix(std::min(padded, rest.size()));
  }
  if (!found) return std::nullopt;
  // In place: the unpacked archive is by far the largest thing held.
  tar->erase(0, found->first);
  tar->resize(found->second);
  return std::move(*tar);
}

}  // namespace zarnel
