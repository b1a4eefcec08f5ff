// Reads arbitrary text as a job snapshot; whatever is accepted must write
// out and read back as the same value. Then builds a snapshot from the bytes
// (broken UTF-8 and non-finite progress included) and checks that its JSON
// is always readable.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/jobs/video_job_snapshot.h"

using zarnel::VideoJobSnapshot;

namespace {

void roundTrip(std::string_view text) {
  std::optional<VideoJobSnapshot> s = VideoJobSnapshot::fromJSON(text);
  if (!s) return;
  const std::string once = s->toJSON();
  std::optional<VideoJobSnapshot> back = VideoJobSnapshot::fromJSON(once);
  if (!back || !(*back == *s)) std::abort();
  if (back->toJSON() != once) std::abort();
}

std::optional<std::string> maybe(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(256);
}

void writeAnything(FuzzedDataProvider& in) {
  VideoJobSnapshot s;
  s.id = in.ConsumeRandomLengthString(64);
  s.status = static_cast<zarnel::JobStatus>(in.ConsumeIntegralInRange(0, 5));
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: s.progress = std::numeric_limits<double>::quiet_NaN(); break;
    case 1: s.progress = in.ConsumeBool() ? INFINITY : -INFINITY; break;
    default: s.progress = in.ConsumeFloatingPoint<double>(); break;
  }
  s.mode = in.ConsumeBool() ? zarnel::VideoMode::mp4 : zarnel::VideoMode::mp3;
  s.requestedMode = in.ConsumeBool() ? zarnel::VideoMode::mp4 : zarnel::VideoMode::mp3;
  s.filename = maybe(in);
  s.message = maybe(in);
  s.error = maybe(in);
  s.url = maybe(in);
  auto time = [&]() -> std::optional<zarnel::UTCTime> {
    if (!in.ConsumeBool()) return std::nullopt;
    // The years 0000 to 9999, as RFC 3339 writes them.
    return zarnel::UTCTime(std::chrono::milliseconds(
        in.ConsumeIntegralInRange<int64_t>(-62167219200000, 253402300799999)));
  };
  s.createdAt = time();
  s.finishedAt = time();
  auto count = [&]() -> std::optional<int64_t> {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
  };
  s.downloadedBytes = count();
  s.totalBytes = count();
  s.speed = count();
  s.eta = count();
  if (in.ConsumeBool()) s.stage = static_cast<zarnel::JobStage>(in.ConsumeIntegralInRange(0, 4));
  s.title = in.ConsumeRemainingBytesAsString();
  std::optional<VideoJobSnapshot> back = VideoJobSnapshot::fromJSON(s.toJSON());
  // Broken UTF-8 is replaced, so only the shape is compared.
  if (!back || back->status != s.status || back->mode != s.mode || back->requestedMode != s.requestedMode ||
      back->filename.has_value() != s.filename.has_value() || !std::isfinite(back->progress)) {
    std::abort();
  }
  if (std::isfinite(s.progress) && back->progress != s.progress) std::abort();
  if (back->createdAt != s.createdAt || back->finishedAt != s.finishedAt ||
      back->downloadedBytes != s.downloadedBytes || back->totalBytes != s.totalBytes ||
      back->speed != s.speed || back->eta != s.eta || back->stage != s.stage ||
      back->url.has_value() != s.url.has_value()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  roundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  writeAnything(in);
  return 0;
}
