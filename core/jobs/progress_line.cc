#include "core/jobs/progress_line.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "core/policy/ascii_text.h"

namespace zarnel {
namespace {

constexpr std::string_view kPrefix = "[download]";

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isASCIIDigit(s[i])) ++i;
  return i;
}

// Byte counts beyond this lose precision as doubles, and in the page.
constexpr double kMaxBytes = 9007199254740992.0;  // 2^53

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A plain decimal number, digits with at most one fraction ("12", "12.50").
std::optional<double> decimal(std::string_view text) {
  size_t end = skipDigits(text, 0);
  if (end == 0) return std::nullopt;
  if (end < text.size()) {
    if (text[end] != '.' || end + 1 == text.size()) return std::nullopt;
    if (skipDigits(text, end + 1) != text.size()) return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::fixed);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> wholeBytes(double bytes) {
  if (!(bytes >= 0) || bytes > kMaxBytes) return std::nullopt;
  return static_cast<int64_t>(std::llround(bytes));
}

// "512.00B", "10.00MiB" ... "1.00YiB", as the downloader writes sizes.
std::optional<int64_t> bytesFromSize(std::string_view text) {
  static constexpr std::string_view kUnits[] = {"B",   "KiB", "MiB", "GiB", "TiB",
                                                "PiB", "EiB", "ZiB", "YiB"};
  size_t numberEnd = 0;
  while (numberEnd < text.size() && (isASCIIDigit(text[numberEnd]) || text[numberEnd] == '.')) {
    ++numberEnd;
  }
  std::optional<double> number = decimal(text.substr(0, numberEnd));
  if (!number) return std::nullopt;
  std::string_view unit = text.substr(numberEnd);
  double scale = 1;
  for (std::string_view known : kUnits) {
    if (unit == known) return wholeBytes(*number * scale);
    scale *= 1024;
  }
  return std::nullopt;
}

// "00:05" or "01:02:05" (the downloader drops a zero hour); "--:--:--" and
// "Unknown" are not durations.
std::optional<int64_t> secondsFromDuration(std::string_view text) {
  int64_t total = 0;
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t end = skipDigits(text, i);
    if (end == i || end - i > 9) return std::nullopt;
    int64_t value = 0;
    for (size_t k = i; k < end; ++k) value = value * 10 + (text[k] - '0');
    total = total * 60 + value;
    ++groups;
    if (end == text.size()) break;
    if (text[end] != ':' || groups == 3) return std::nullopt;
    i = end + 1;
  }
  if (groups < 2) return std::nullopt;
  return total;
}

// "42.7%" as 42.7; "N/A%" as a percentage not known.
bool percentWord(std::string_view word, std::optional<double>* out) {
  if (word.empty() || word.back() != '%') return false;
  word.remove_suffix(1);
  if (word == "N/A") {
    out->reset();
    return true;
  }
  *out = decimal(word);
  return out->has_value();
}

}  // namespace

std::optional<double> progressFromLine(std::string_view line) {
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // A match can only start at the beginning of a maximal digit run: from
  // inside one, \d+ reaches the same end and meets the same next byte. So
  // the leftmost match is found by testing each run once.
  size_t i = kPrefix.size();
  while (i < line.size()) {
    if (!isASCIIDigit(line[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t end = skipDigits(line, i);
    size_t matchEnd = std::string_view::npos;
    if (end < line.size() && line[end] == '%') {
      matchEnd = end;
    } else if (end + 1 < line.size() && line[end] == '.' && isASCIIDigit(line[end + 1])) {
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

std::optional<DownloadProgress> downloadProgressFromLine(std::string_view line) {
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  DownloadProgress progress;
  progress.percent = progressFromLine(line);
  const std::vector<std::string_view> w = words(line.substr(kPrefix.size()));
  // The percentage or the size so far comes first; any other first word
  // ("Destination:", "Resuming", "Got error:") is not a progress report.
  std::optional<double> percent;
  bool report = false;
  if (!w.empty()) {
    report = percentWord(w[0], &percent);
    if (!report) {
      progress.downloadedBytes = bytesFromSize(w[0]);
      report = progress.downloadedBytes.has_value();
    }
  }
  if (!report) {
    if (!progress.percent) return std::nullopt;
    return progress;
  }
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "of") {
      std::string_view size = w[++i];
      if (size == "~") {
        if (i + 1 == w.size()) break;
        size = w[++i];
      } else if (size.starts_with("~")) {
        size.remove_prefix(1);
      }
      progress.totalBytes = bytesFromSize(size);
    } else if (w[i] == "at") {
      std::string_view speed = w[++i];
      if (speed.ends_with("/s")) {
        progress.speed = bytesFromSize(speed.substr(0, speed.size() - 2));
      } else if (speed == "Unknown" && i + 1 < w.size() && w[i + 1] == "B/s") {
        ++i;
      }
    } else if (w[i] == "ETA") {
      progress.eta = secondsFromDuration(w[++i]);
    } else if (w[i] == "in") {
      ++i;  // the time the transfer took
    }
  }
  if (!progress.downloadedBytes && percent && progress.totalBytes) {
    progress.downloadedBytes =
        wholeBytes(*percent / 100 * static_cast<double>(*progress.totalBytes));
  }
  return progress;
}

std::optional<JobStage> stageFromLine(std::string_view line) {
  static constexpr struct {
    std::string_view prefix;
    JobStage stage;
  } kSteps[] = {
      {"[Merger] Merging formats", JobStage::merge},
      {"[VideoConvertor] Converting", JobStage::convert},
      {"[VideoRemuxer] Remuxing", JobStage::convert},
      {"[Fixup", JobStage::convert},
      {"[ExtractAudio] Destination:", JobStage::extractAudio},
  };
  for (const auto& step : kSteps) {
    if (line.starts_with(step.prefix)) return step.stage;
  }
  return std::nullopt;
}

}  // namespace zarnel
