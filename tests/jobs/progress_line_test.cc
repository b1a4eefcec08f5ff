#include "core/jobs/progress_line.h"

#include <cstdint>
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

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// The lines as Debian's yt-dlp 2023.03.04 prints them with --newline (taken
// from its runs against the tests' media): sizes right-aligned in ten
// columns, so the spaces vary.
TEST(DownloadProgressTest, TheDownloadersForms) {
  using P = DownloadProgress;
  struct Case {
    const char* line;
    std::optional<P> expected;
  } cases[] = {
      {"[download]   0.6% of  158.84KiB at  Unknown B/s ETA Unknown",
       P{0.6, 976, 162652, std::nullopt, std::nullopt}},
      {"[download]  42.7% of   10.00MiB at    1.00MiB/s ETA 00:05",
       P{42.7, 4477420, 10 * MiB, MiB, 5}},
      {"[download]  19.5% of  158.84KiB at   40.70KiB/s ETA 00:03",
       P{19.5, 31717, 162652, 41677, 3}},
      // An estimated size; fragments.
      {"[download]  50.0% of ~   1.58KiB at  139.36KiB/s ETA 00:00 (frag 0/2)",
       P{50.0, 809, 1618, 142705, 0}},
      {"[download]  76.8% of ~  20.55KiB at   19.56KiB/s ETA 00:00 (frag 1/2)",
       P{76.8, 16161, 21043, 20029, 0}},
      {"[download]  42.7% of ~1023.99MiB at  512.00B/s ETA 01:02:05 (frag 3)",
       P{42.7, 458483281, 1073731338, 512, 3725}},
      // The size unknown: what has arrived, and the time so far.
      {"[download]    1.00KiB at  Unknown B/s (00:00:00)", P{std::nullopt, KiB, {}, {}, {}}},
      {"[download]  100.29KiB at   38.67KiB/s (00:00:02)",
       P{std::nullopt, 102697, std::nullopt, 39598, std::nullopt}},
      // The closing line: the whole size in the time taken.
      {"[download] 100% of  158.84KiB in 00:00:04 at 38.57KiB/s", P{99.9, 162652, 162652, 39496, {}}},
      {"[download] 100.0% of ~  18.83KiB at   19.28KiB/s ETA 00:00 (frag 3/3)",
       P{99.9, 19282, 19282, 19743, 0}},
      // Nothing known.
      {"[download]   N/A% at  Unknown B/s ETA Unknown", P{}},
      {"[download]  12.0% of 3.00GiB at 2.00TiB/s ETA --:--:--", P{12.0, 386547057, 3221225472, 2199023255552, {}}},
      // A size beyond 2^53 bytes is not believed.
      {"[download]   1.0% of 9.00EiB at 1.00EiB/s ETA 00:01", P{1.0, {}, {}, {}, 1}},
      // Not progress reports.
      {"[download] Destination: /tmp/dl/long [long].mp4", std::nullopt},
      {"[download] Resuming download at byte 45056", std::nullopt},
      {"[download] Got error: Downloaded 45056 bytes, expected 109813 bytes. Retrying (1/10)...",
       std::nullopt},
      {"[download] clip [clip].mp4 has already been downloaded", std::nullopt},
      {"[info] 42.7% of 10.00MiB at 1.00MiB/s ETA 00:05", std::nullopt},
      {"[download]", std::nullopt},
      // Only the percentage, found anywhere as progressFromLine finds it.
      {"[download] part 12% then 50%", P{12.0, {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<P> got = downloadProgressFromLine(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->percent, c.expected->percent);
    EXPECT_EQ(got->downloadedBytes, c.expected->downloadedBytes);
    EXPECT_EQ(got->totalBytes, c.expected->totalBytes);
    EXPECT_EQ(got->speed, c.expected->speed);
    EXPECT_EQ(got->eta, c.expected->eta);
  }
}

TEST(DownloadProgressTest, StagesOfThePostProcessing) {
  struct Case {
    const char* line;
    std::optional<JobStage> stage;
  } cases[] = {
      {"[Merger] Merging formats into \"/tmp/dl/manifest [manifest].mp4\"", JobStage::merge},
      {"[VideoConvertor] Converting video from webm to mp4; Destination: /tmp/dl/talk [talk].mp4",
       JobStage::convert},
      {"[VideoRemuxer] Remuxing video from webm to mp4; Destination: /tmp/a.mp4", JobStage::convert},
      {"[FixupM3u8] Fixing MPEG-TS in MP4 container of \"/tmp/a.mp4\"", JobStage::convert},
      {"[ExtractAudio] Destination: /tmp/dl/long [long].mp3", JobStage::extractAudio},
      // Steps with nothing to do.
      {"[VideoConvertor] Not converting media file \"/tmp/dl/long [long].mp4\"; already is in "
       "target format mp4",
       std::nullopt},
      {"[ExtractAudio] Not converting audio /tmp/a.mp3; file is already in target format mp3",
       std::nullopt},
      {"Deleting original file /tmp/dl/talk [talk].webm (pass -k to keep)", std::nullopt},
      {"[download]  42.7% of   10.00MiB at    1.00MiB/s ETA 00:05", std::nullopt},
      {"[info] Writing '%(filepath)s' to: /tmp/report.txt", std::nullopt},
      {" [Merger] Merging formats into \"x\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stageFromLine(c.line), c.stage);
  }
}

}  // namespace
}  // namespace zarnel
