/*
 * Converts between UTC moments and RFC 3339 text through the chrono calendar types. Parsing walks
 * the text with one index, which digits and expect advance only on a match, and checks the date
 * and clock ranges once the whole text is used up. The second-precision pair builds on the
 * millisecond pair: formatting cuts the fraction out, and parsing formats its result again to
 * compare.
 */
#include "core/platform/utc_time.h"

#include <cstdio>

namespace zarnel {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads exactly count decimal digits at text[*at], moving *at past them.
bool digits(std::string_view text, size_t* at, int count, int* out) {
  // *at must not exceed text.size(), or this unsigned subtraction would wrap.
  if (text.size() - *at < static_cast<size_t>(count)) return false;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[*at + static_cast<size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *at += static_cast<size_t>(count);
  *out = value;
  return true;
}

bool expect(std::string_view text, size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

}  // namespace

UTCTime currentUTCTime() {
  return std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
}

std::string formatRFC3339(UTCTime time) {
  // floor keeps moments before 1970 right: one millisecond before the epoch gives 1969-12-31 and
  // 23:59:59.999, where rounding toward zero would give 1970-01-01 and a negative clock.
  const std::chrono::sys_days day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<milliseconds> clock(time - day);
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02ld:%02ld:%02lld.%03lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return text;
}

std::optional<UTCTime> parseRFC3339(std::string_view text) {
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, &at, 4, &year) || !expect(text, &at, '-') || !digits(text, &at, 2, &month) ||
      !expect(text, &at, '-') || !digits(text, &at, 2, &day)) {
    return std::nullopt;
  }
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't')) return std::nullopt;
  ++at;
  if (!digits(text, &at, 2, &hour) || !expect(text, &at, ':') || !digits(text, &at, 2, &minute) ||
      !expect(text, &at, ':') || !digits(text, &at, 2, &second)) {
    return std::nullopt;
  }
  int millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int places = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Later digits are passed over without being added, so a long fraction cannot overflow
      // millis: ".6789" gives 678.
      if (places < 3) millis = millis * 10 + (text[at] - '0');
      ++places;
      ++at;
    }
    if (places == 0) return std::nullopt;
    // Scales a short fraction up: ".5" is read as 5 with one place and becomes 500.
    for (; places < 3; ++places) millis *= 10;
  }
  int offsetMinutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int offsetHours = 0, offsetMins = 0;
    if (!digits(text, &at, 2, &offsetHours) || !expect(text, &at, ':') ||
        !digits(text, &at, 2, &offsetMins) || offsetHours > 23 || offsetMins > 59) {
      return std::nullopt;
    }
    // An offset tells how far local time is ahead of UTC, so it is subtracted below: 10:00+02:00
    // gives 120 and ends as 08:00Z.
    offsetMinutes = sign * (offsetHours * 60 + offsetMins);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() knows month lengths and leap years, so 2026-02-29 fails here although its digits
  // were read.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(millis) - minutes(offsetMinutes);
}

std::string formatRFC3339Seconds(std::chrono::system_clock::time_point time) {
  std::string text = formatRFC3339(std::chrono::floor<seconds>(time));
  // The text ends in five characters, ".000Z"; the four before the "Z" go.
  text.erase(text.size() - 5, 4);  // ".000"
  return text;
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339Seconds(std::string_view text) {
  std::optional<UTCTime> time = parseRFC3339(text);
  // A text ending in "+00:00" names a valid moment but is written back with "Z", so it is refused.
  if (!time || formatRFC3339Seconds(*time) != text) return std::nullopt;
  return *time;
}

}  // namespace zarnel
