#include "core/jobs/progress_line.h"

#include <optional>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace zarnel {
namespace {

TEST(ProgressLineTest, Cases) {
  struct Case {
    const char* line;
    std::optional<double> expected;
  } cases[] = {
      {"[download]  42.7% of 10.00MiB at 1.00MiB/s ETA 00:05", 42.7},
      {"[download] 100% of 10.00MiB", 99.9},
      {"[download] 100.0% of 10.00MiB", 99.9},
      {"[download] 0.0%", 0.0},
      {"[download] Destination: a.mp4", std::nullopt},
      {"[info] 42%", std::nullopt},
      {" [download] 42%", std::nullopt},
      {"[download] 12% then 50%", 12.0},
      {"[download] v1.2 3.5%", 3.5},          // "1.2" has no "%": not a match
      {"[download] 1.2.3%", 2.3},             // leftmost match starts at "2"
      {"[download] 7.%", std::nullopt},       // a fraction needs digits
      {"[download] 5.5.%", std::nullopt},
      {"[download]5%", 5.0},
      {"[download] 99.95%", 99.9},
      {"[download] 0099.5%", 99.5},
      {"[download] 12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progressFromLine(c.line), c.expected);
  }
  std::string huge = "[download] " + std::string(400, '9') + "%";
  EXPECT_EQ(progressFromLine(huge), 99.9);
  std::string tiny = "[download] 0." + std::string(400, '0') + "1%";
  EXPECT_EQ(progressFromLine(tiny), 0.0);
}

// The hand-written scan must find the first match a regex engine finds.
TEST(ProgressLineTest, AgreesWithARegexOnRandomLines) {
  const std::regex pattern(R"(\d+(?:\.\d+)?%)");
  const std::string alphabet = "0123456789.%% x";
  std::mt19937 random(12345);
  for (int i = 0; i < 5000; ++i) {
    std::string line = "[download]";
    int length = static_cast<int>(random() % 16);
    for (int k = 0; k < length; ++k) line += alphabet[random() % alphabet.size()];
    std::optional<double> expected;
    std::smatch match;
    if (std::regex_search(line, match, pattern)) {
      std::string number = match.str().substr(0, match.length() - 1);
      double value = std::stod(number);
      expected = value <= 0 ? 0.0 : value > 99.9 ? 99.9 : value;
    }
    ASSERT_EQ(progressFromLine(line), expected) << line;
  }
}

}  // namespace
}  // namespace zarnel
