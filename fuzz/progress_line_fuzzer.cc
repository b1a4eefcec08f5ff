// Checks the downloader-line readers on any bytes and on lines written the
// way the downloader writes them:
// - progressFromLine against a plain reading of its contract: for a line
//   beginning with "[download]", the leftmost match of \d+(?:\.\d+)?% as a
//   number clamped to 0..99.9;
// - downloadProgressFromLine: only "[download]" lines, the same percentage,
//   counts that are never negative nor above 2^53;
// - a progress line formatted from fuzzed figures as the downloader formats
//   them (sizes "%.2f" in B, KiB, MiB ... right-aligned in ten columns, "~"
//   for an estimate, "Unknown", fragments) reads back as those figures, to
//   the precision printed.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/jobs/progress_line.h"

namespace {

constexpr double kMaxBytes = 9007199254740992.0;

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

bool sane(const std::optional<int64_t>& count) {
  return !count || (*count >= 0 && static_cast<double>(*count) <= kMaxBytes);
}

void checkAnyLine(std::string_view line) {
  const std::optional<double> got = zarnel::progressFromLine(line);
  const std::optional<double> want = reference(line);
  if (got.has_value() != want.has_value()) std::abort();
  if (got && (!std::isfinite(*got) || *got < 0 || *got > 99.9 || *got != *want)) std::abort();

  const std::optional<zarnel::DownloadProgress> report = zarnel::downloadProgressFromLine(line);
  if (report) {
    if (!line.starts_with("[download]") || report->percent != got) std::abort();
    if (!sane(report->downloadedBytes) || !sane(report->totalBytes) || !sane(report->speed) ||
        (report->eta && *report->eta < 0)) {
      std::abort();
    }
  } else if (got) {
    std::abort();  // a percentage always makes a report
  }
  if (zarnel::stageFromLine(line) && !line.starts_with("[")) std::abort();
}

// The downloader's format_bytes: the value printed and its string.
std::pair<double, std::string> formatBytes(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  int exponent = bytes == 0 ? 0 : static_cast<int>(std::log(bytes) / std::log(1024.0));
  if (exponent > 8) exponent = 8;
  if (exponent < 0) exponent = 0;
  double scaled = bytes / std::pow(1024.0, exponent);
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f%s", scaled, kUnits[exponent]);
  double printed = std::strtod(text, nullptr) * std::pow(1024.0, exponent);
  char padded[80];
  std::snprintf(padded, sizeof(padded), "%10s", text);
  return {printed, padded};
}

bool near(const std::optional<int64_t>& got, double want) {
  if (want > kMaxBytes) return !got;
  return got && std::fabs(static_cast<double>(*got) - want) <= 1.0;
}

void checkFormattedLine(FuzzedDataProvider& in) {
  const double total = static_cast<double>(in.ConsumeIntegralInRange<uint64_t>(1, 1ULL << 55));
  const double fraction = in.ConsumeProbability<double>();
  const bool estimate = in.ConsumeBool();
  const bool speedKnown = in.ConsumeBool();
  const double speed = static_cast<double>(in.ConsumeIntegralInRange<uint64_t>(0, 1ULL << 50));
  const bool etaKnown = in.ConsumeBool();
  const int eta = in.ConsumeIntegralInRange<int>(0, 99 * 3600 + 3599);
  const int fragment = in.ConsumeIntegralInRange<int>(-1, 40);

  auto [totalPrinted, totalText] = formatBytes(total);
  auto [speedPrinted, speedText] = formatBytes(speed);
  char percentText[16];
  std::snprintf(percentText, sizeof(percentText), "%5.1f%%", fraction * 100);
  const double percentPrinted = std::strtod(percentText, nullptr);
  std::string etaText = "Unknown";
  if (etaKnown) {
    char text[16];
    if (eta >= 3600) {
      std::snprintf(text, sizeof(text), "%02d:%02d:%02d", eta / 3600, eta / 60 % 60, eta % 60);
    } else {
      std::snprintf(text, sizeof(text), "%02d:%02d", eta / 60, eta % 60);
    }
    etaText = text;
  }
  std::string line = "[download] " + std::string(percentText) + " of " + (estimate ? "~" : "") +
                     totalText + " at " + (speedKnown ? speedText + "/s" : " Unknown B/s") +
                     " ETA " + etaText;
  if (fragment >= 0) line += " (frag " + std::to_string(fragment) + "/40)";

  const std::optional<zarnel::DownloadProgress> report = zarnel::downloadProgressFromLine(line);
  if (!report || !report->percent) std::abort();
  if (!near(report->totalBytes, totalPrinted)) std::abort();
  // Derived from a size that is not believed, the bytes so far are not either.
  if (totalPrinted > kMaxBytes ? report->downloadedBytes.has_value()
                               : !near(report->downloadedBytes, percentPrinted / 100 * totalPrinted)) {
    std::abort();
  }
  if (speedKnown ? !near(report->speed, speedPrinted) : report->speed.has_value()) std::abort();
  if (report->eta != (etaKnown ? std::optional<int64_t>(eta) : std::nullopt)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkAnyLine(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  checkFormattedLine(in);
  return 0;
}
