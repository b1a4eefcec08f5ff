#include "core/platform/utc_time.h"

#include <random>

#include <gtest/gtest.h>

namespace zarnel {
namespace {

using std::chrono::milliseconds;

TEST(UTCTimeTest, WritesRFC3339InUTCWithMilliseconds) {
  EXPECT_EQ(formatRFC3339(UTCTime(milliseconds(0))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatRFC3339(UTCTime(milliseconds(1767323045678))), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(formatRFC3339(UTCTime(milliseconds(951782400000))), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(formatRFC3339(UTCTime(milliseconds(253402300799999))), "9999-12-31T23:59:59.999Z");
}

TEST(UTCTimeTest, ReadsRFC3339Strictly) {
  const UTCTime at = UTCTime(milliseconds(1767323045678));
  struct Case {
    const char* text;
    std::optional<UTCTime> expected;
  } cases[] = {
      {"2026-01-02T03:04:05.678Z", at},
      {"2026-01-02t03:04:05.678z", at},
      {"2026-01-02T03:04:05.678999Z", at},  // beyond the millisecond: dropped
      {"2026-01-02T11:04:05.678+08:00", at},
      {"2026-01-01T22:34:05.678-04:30", at},
      {"2026-01-02T03:04:05Z", UTCTime(milliseconds(1767323045000))},
      {"2026-01-02T03:04:05.6Z", UTCTime(milliseconds(1767323045600))},
      {"2024-02-29T00:00:00Z", UTCTime(milliseconds(1709164800000))},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T23:59:60Z", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {"2026-01-02T03:04:05+0800", std::nullopt},
      {"26-01-02T03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.expected) << c.text;
}

TEST(UTCTimeTest, RoundTripsAnyMillisecond) {
  std::mt19937_64 random(3);
  std::uniform_int_distribution<int64_t> any(0, 253402300799999);
  for (int i = 0; i < 2000; ++i) {
    const UTCTime t = UTCTime(milliseconds(any(random)));
    ASSERT_EQ(parseRFC3339(formatRFC3339(t)), t) << formatRFC3339(t);
  }
  const UTCTime now = currentUTCTime();
  EXPECT_EQ(parseRFC3339(formatRFC3339(now)), now);
}

}  // namespace
}  // namespace zarnel
