// The JSON time text of a list page's rows: the formatter with its per-hour offset cache
// against the same text made with one localtime_r call per value (the C library takes a
// process-wide lock there, so the gap widens with threads).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/datetime/datetime.h"

namespace {

// Row times of the last 150 days, as the newest rows of a table are.
const std::vector<datetime::Time> kTimes = [] {
  std::vector<datetime::Time> v;
  for (int i = 0; i < 1000; ++i)
    v.push_back(
        datetime::Time(std::chrono::seconds(1704067200 + i * 12960) + std::chrono::microseconds(i * 7919)));
  return v;
}();

std::string LocaltimeFormat(datetime::Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::string out(buf, strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09ld", frac);
    std::string_view fv(f);
    while (fv.back() == '0') fv.remove_suffix(1);
    out.append(fv);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char o[48];
    snprintf(o, sizeof o, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
             std::labs(off) % 3600 / 60);
    out.append(o);
  }
  return out;
}

void BM_FormatCached(benchmark::State& state) {
  size_t i = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    datetime::AppendRFC3339(out, kTimes[i++ % kTimes.size()]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatCached)->Threads(1)->Threads(2);

void BM_FormatLocaltimeR(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto s = LocaltimeFormat(kTimes[i++ % kTimes.size()]);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FormatLocaltimeR)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
