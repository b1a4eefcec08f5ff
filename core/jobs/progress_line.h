#ifndef ZARNEL_CORE_JOBS_PROGRESS_LINE_H_
#define ZARNEL_CORE_JOBS_PROGRESS_LINE_H_

#include <optional>
#include <string_view>

namespace zarnel {

// The progress one downloader output line reports: for a line beginning
// with "[download]", the first match of \d+(?:\.\d+)?% (ASCII digits) without
// its "%", as a number clamped to 0..99.9 (100 belongs to a completed job).
// Nothing for any other line or a line without a match. Pure; any bytes.
std::optional<double> progressFromLine(std::string_view line);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_PROGRESS_LINE_H_
