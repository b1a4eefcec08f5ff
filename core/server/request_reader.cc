#include "core/server/request_reader.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/policy/ascii_text.h"
#include "core/policy/unicode_text.h"

namespace zarnel {
namespace framing {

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
    if (!isASCIIDigit(c)) return std::nullopt;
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

}  // namespace framing

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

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
  if (!isValidUTF8(head)) return fail();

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
    request_.headers.insert_or_assign(asciiLowercase(lines[i].substr(0, colon)),
                                      std::string(trimSpacesAndTabs(lines[i].substr(colon + 1))));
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

}  // namespace zarnel
