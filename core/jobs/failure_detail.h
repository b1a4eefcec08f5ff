#ifndef ZARNEL_CORE_JOBS_FAILURE_DETAIL_H_
#define ZARNEL_CORE_JOBS_FAILURE_DETAIL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnel {

// Most characters a failed job's detail holds.
inline constexpr size_t kFailureDetailLimit = 500;

// True when line is one of the downloader's error lines: "ERROR:" at its
// start, after any blanks. Pure.
bool isToolErrorLine(std::string_view line);

// The tool's own reason for a failure, fit to show and to keep: of output
// (a tool's output, any bytes, any number of lines), its last error line
// (isToolErrorLine), else its last line that holds more than white space.
// In that line invalid UTF-8 is replaced by U+FFFD, terminal escape
// sequences are dropped and every other control character (C0, DEL, C1)
// becomes a space; then credentials are replaced by "***": the user
// information of an address ("scheme://user:password@host"), the value of
// an Authorization or Proxy-Authorization header, the value of a query
// parameter named like a password, token or key, and every occurrence of
// each non-empty text of secrets (ASCII case ignored). Then trimmed and cut
// to at most kFailureDetailLimit characters, at a character boundary with
// "…" last. Nothing when no line holds more than white space. Pure.
std::optional<std::string> failureDetail(std::string_view output,
                                         const std::vector<std::string>& secrets);

// The texts of address that are secret: the password of its user
// information, and the Basic credentials ("user:password" in base64) a
// client sends for it. Empty when it has no password. Pure.
std::vector<std::string> addressSecrets(std::string_view address);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_FAILURE_DETAIL_H_
