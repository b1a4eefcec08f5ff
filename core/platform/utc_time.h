#ifndef ZARNEL_CORE_PLATFORM_UTC_TIME_H_
#define ZARNEL_CORE_PLATFORM_UTC_TIME_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarnel {

// A moment in UTC to the millisecond, the precision the job answers carry.
using UTCTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The system clock now, truncated to the millisecond. Thread-safe.
UTCTime currentUTCTime();

// RFC 3339 in UTC with milliseconds: "2026-01-02T03:04:05.678Z". Pure.
std::string formatRFC3339(UTCTime time);

// Reads an RFC 3339 date-time ("T" or "t", any number of fraction digits,
// "Z", "z" or a "+hh:mm" / "-hh:mm" offset) for the years 0000 to 9999;
// fractions beyond the millisecond are dropped. Nothing for anything else,
// including impossible dates and leap seconds. Pure.
std::optional<UTCTime> parseRFC3339(std::string_view text);

// RFC 3339 in UTC to the second: "2026-01-02T03:04:05Z". Pure.
std::string formatRFC3339Seconds(std::chrono::system_clock::time_point time);
// Only the exact form formatRFC3339Seconds writes; nothing for any other.
// Pure.
std::optional<std::chrono::system_clock::time_point> parseRFC3339Seconds(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_UTC_TIME_H_
