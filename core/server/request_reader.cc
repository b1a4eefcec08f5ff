#include "core/server/request_reader.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace zarnel {
namespace framing {
namespace {

// Decodes the code point starting at text[i] in valid UTF-8; sets length.
uint32_t decodeAt(std::string_view text, size_t i, size_t* length) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    *length = 1;
    return b;
  }
  if (b < 0xE0) {
    *length = 2;
    return ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
  }
  if (b < 0xF0) {
    *length = 3;
    return ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
  }
  *length = 4;
  return ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
         (byte(i + 3) & 0x3Fu);
}

bool isBlank(uint32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<long long> parseInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the 64-bit minimum fits.
  long long value = 0;
  constexpr long long kMin = std::numeric_limits<long long>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string pathOfTarget(std::string_view target) {
  size_t start = target.find_first_not_of('?');
  if (start == std::string_view::npos) return "/";
  size_t end = target.find('?', start);
  return std::string(target.substr(start, end == std::string_view::npos ? end : end - start));
}

bool isValidUTF8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto cont = [&](size_t k) {
    return k < n && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
  };
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
      if (b == 0xE0 && b1 < 0xA0) return false;   // overlong
      if (b == 0xED && b1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
      if (b == 0xF0 && b1 < 0x90) return false;  // overlong
      if (b == 0xF4 && b1 >= 0x90) return false;  // beyond U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Expects valid UTF-8.
std::string_view trimWhitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length;
    if (!isBlank(decodeAt(text, begin, &length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t length;
    if (!isBlank(decodeAt(text, start, &length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace framing

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

size_t RequestReader::nextReceiveSize() const {
  if (state_ != State::kReading) return 0;
  if (!headComplete_) return kHeadReceiveSize;
  return std::min(declaredLength_ - buffer_.size(), kBodyReceiveSize);
}

size_t RequestReader::feed(std::string_view bytes) {
  size_t consumed = 0;
  while (consumed < bytes.size() && state_ == State::kReading) {
    size_t piece = std::min(bytes.size() - consumed, nextReceiveSize());
    receive(bytes.substr(consumed, piece));
    consumed += piece;
  }
  return consumed;
}

void RequestReader::fail() {
  if (state_ == State::kReading) state_ = State::kFailed;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

HTTPRequest RequestReader::takeRequest() { return std::move(request_); }

void RequestReader::receive(std::string_view piece) {
  if (headComplete_) {
    buffer_.append(piece);
    if (buffer_.size() == declaredLength_) {
      request_.body = std::move(buffer_);
      state_ = State::kDone;
    }
    return;
  }
  // The end of head may straddle the previous receive.
  size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.append(piece);
  size_t headEnd = buffer_.find(kEndOfHead, from);
  if (headEnd != std::string::npos) {
    parseHead(headEnd);
  } else if (buffer_.size() >= kHeadLimit) {
    fail();
  }
}

void RequestReader::parseHead(size_t headEnd) {
  headComplete_ = true;
  std::string_view head(buffer_.data(), headEnd);
  if (!framing::isValidUTF8(head)) return fail();

  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }

  std::vector<std::string_view> words;
  std::string_view line = lines.front();
  for (size_t start = 0; start < line.size();) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() != 3 || !words[2].starts_with("HTTP/1.")) return fail();
  request_.method = std::string(words[0]);
  request_.path = framing::pathOfTarget(words[1]);

  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request_.headers.insert_or_assign(asciiLower(lines[i].substr(0, colon)),
                                      std::string(framing::trimWhitespace(lines[i].substr(colon + 1))));
  }
  if (request_.headers.contains("transfer-encoding")) return fail();

  long long length = 0;
  if (auto it = request_.headers.find("content-length"); it != request_.headers.end()) {
    std::optional<long long> parsed = framing::parseInteger(it->second);
    if (!parsed || *parsed < 0 || *parsed > static_cast<long long>(kBodyLimit)) return fail();
    length = *parsed;
  }
  declaredLength_ = static_cast<size_t>(length);

  std::string extra = buffer_.substr(headEnd + kEndOfHead.size());
  if (extra.size() > declaredLength_) return fail();
  buffer_ = std::move(extra);
  if (buffer_.size() == declaredLength_) {
    request_.body = std::move(buffer_);
    state_ = State::kDone;
  }
}

std::optional<HTTPRequest> readRequest(int fd) {
  RequestReader reader;
  char buffer[kHeadReceiveSize];
  while (reader.state() == RequestReader::State::kReading) {
    ssize_t n = ::recv(fd, buffer, reader.nextReceiveSize(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reader.fail();
      break;
    }
    reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  if (reader.state() != RequestReader::State::kDone) return std::nullopt;
  return reader.takeRequest();
}

}  // namespace zarnel
