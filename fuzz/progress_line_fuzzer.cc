// Compares progressFromLine with a plain reading of its contract: for a line
// beginning with "[download]", the leftmost match of \d+(?:\.\d+)?% as a
// number clamped to 0..99.9.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/jobs/progress_line.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> reference(std::string_view line) {
  if (!line.starts_with("[download]")) return std::nullopt;
  for (std::size_t i = 10; i < line.size(); ++i) {
    std::size_t j = i;
    while (j < line.size() && digit(line[j])) ++j;
    if (j == i) continue;
    std::size_t end = std::string_view::npos;
    if (j < line.size() && line[j] == '%') {
      end = j;
    } else if (j < line.size() && line[j] == '.') {
      std::size_t k = j + 1;
      while (k < line.size() && digit(line[k])) ++k;
      if (k > j + 1 && k < line.size() && line[k] == '%') end = k;
    }
    if (end == std::string_view::npos) continue;
    const double v = std::strtod(std::string(line.substr(i, end - i)).c_str(), nullptr);
    if (!(v > 0)) return 0.0;
    return v > 99.9 ? 99.9 : v;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<double> got = zarnel::progressFromLine(line);
  const std::optional<double> want = reference(line);
  if (got.has_value() != want.has_value()) std::abort();
  if (got && (!std::isfinite(*got) || *got < 0 || *got > 99.9 || *got != *want)) std::abort();
  return 0;
}
