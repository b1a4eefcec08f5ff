#ifndef ZARNEL_CORE_JOBS_OUTPUT_LINES_H_
#define ZARNEL_CORE_JOBS_OUTPUT_LINES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnel {

// Splits a byte stream into lines at line feeds (a carriage return before
// one stays in the line). Keeps only the current unterminated line, and of
// that at most kMaxPartialLine trailing bytes, so a writer that never ends
// a line cannot grow memory without bound. Not thread-safe.
class LineSplitter {
 public:
  static constexpr size_t kMaxPartialLine = 64 * 1024;

  // Calls onLine for every line completed by chunk, in order.
  void append(std::string_view chunk, const std::function<void(std::string_view)>& onLine);
  // The bytes after the last line feed; clears them.
  std::string takeRemainder();

 private:
  std::string partial_;
};

// Splits text at every line break (LF, CR, CR LF, VT, FF, U+0085, U+2028,
// U+2029) and drops empty lines. Expects valid UTF-8. Pure.
std::vector<std::string_view> splitNonEmptyLines(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_OUTPUT_LINES_H_
