#include "core/jobs/output_lines.h"

namespace zarnel {

bool isValidUTF8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

void LineSplitter::append(std::string_view chunk,
                          const std::function<void(std::string_view)>& onLine) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t lf = chunk.find('\n', pos);
    if (lf == std::string_view::npos) break;
    if (partial_.empty()) {
      onLine(chunk.substr(pos, lf - pos));
    } else {
      partial_.append(chunk.substr(pos, lf - pos));
      onLine(partial_);
      partial_.clear();
    }
    pos = lf + 1;
  }
  partial_.append(chunk.substr(pos));
  if (partial_.size() > kMaxPartialLine) partial_.erase(0, partial_.size() - kMaxPartialLine);
}

std::string LineSplitter::takeRemainder() {
  std::string rest;
  rest.swap(partial_);
  return rest;
}

std::vector<std::string_view> splitNonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t end, size_t breakLength) {
    if (end > start) lines.push_back(text.substr(start, end - start));
    i = end + breakLength;
    start = i;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f') {
      flush(i, 1);
    } else if (c == '\r') {
      flush(i, i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush(i, 2);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush(i, 3);
    } else {
      ++i;
    }
  }
  flush(text.size(), 0);
  return lines;
}

}  // namespace zarnel
