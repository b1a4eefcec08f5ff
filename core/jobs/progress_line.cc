#include "core/jobs/progress_line.h"

#include <charconv>
#include <system_error>

namespace zarnel {
namespace {

constexpr std::string_view kPrefix = "[download]";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<double> progressFromLine(std::string_view line) {
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // A match can only start at the beginning of a maximal digit run: from
  // inside one, \d+ reaches the same end and meets the same next byte. So
  // the leftmost match is found by testing each run once.
  size_t i = kPrefix.size();
  while (i < line.size()) {
    if (!isDigit(line[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t end = skipDigits(line, i);
    size_t matchEnd = std::string_view::npos;
    if (end < line.size() && line[end] == '%') {
      matchEnd = end;
    } else if (end + 1 < line.size() && line[end] == '.' && isDigit(line[end + 1])) {
      size_t fractionEnd = skipDigits(line, end + 1);
      if (fractionEnd < line.size() && line[fractionEnd] == '%') matchEnd = fractionEnd;
    }
    if (matchEnd == std::string_view::npos) {
      i = end;  // the next run may start after a '.'
      continue;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(line.data() + start, line.data() + matchEnd, value,
                                     std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
      // Digits only: out of range means huge, unless the whole part is zero.
      size_t nonZero = line.find_first_not_of('0', start);
      value = nonZero < end ? 100.0 : 0.0;
    } else if (ec != std::errc() || ptr != line.data() + matchEnd) {
      return std::nullopt;
    }
    if (value <= 0) return 0.0;
    if (value > 99.9) return 99.9;
    return value;
  }
  return std::nullopt;
}

}  // namespace zarnel
