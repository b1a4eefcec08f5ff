// Cost of the progress scan per downloader line, against the floor of a
// plain memchr for '%' over the same bytes.

#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/jobs/progress_line.h"

namespace {

const std::vector<std::string>& lines() {
  static const std::vector<std::string> kLines = {
      "[download]  42.7% of   10.00MiB at    1.00MiB/s ETA 00:05",
      "[download] 100% of   10.00MiB in 00:00:10 at 1.00MiB/s",
      "[download] Destination: /home/user/Downloads/clip [abc123].mp4",
      "[info] abc123: Downloading 1 format(s): 137+140",
      "[Merger] Merging formats into \"/home/user/Downloads/clip [abc123].mp4\"",
  };
  return kLines;
}

void BM_ProgressScan(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& line : lines()) {
      benchmark::DoNotOptimize(zarnel::progressFromLine(line));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines().size()));
}
BENCHMARK(BM_ProgressScan);

void BM_MemchrPercent(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& line : lines()) {
      benchmark::DoNotOptimize(memchr(line.data(), '%', line.size()));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines().size()));
}
BENCHMARK(BM_MemchrPercent);

}  // namespace
