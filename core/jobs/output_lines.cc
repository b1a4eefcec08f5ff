#include "core/jobs/output_lines.h"

namespace zarnel {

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
