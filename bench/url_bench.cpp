// Cost of the URL work the shell does per navigation, page event and command.
#include <benchmark/benchmark.h>

#include "platform/url/url.h"
#include "platform/url/url_pattern.h"

namespace {

// One URL with long numeric path segments, a query and a fragment, used by all three benchmarks.
constexpr const char* kServiceUrl =
    "https://zelvane.app/channels/1187342210985623552/1187342211467968563?jump=1#latest";

void BM_ParseServiceUrl(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    auto url = zelvane::url::parse(kServiceUrl);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseServiceUrl);

void BM_ParseAndSerialize(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    // The parse result is dereferenced unchecked, so this URL must parse.
    auto href = zelvane::url::parse(kServiceUrl)->href();
    benchmark::DoNotOptimize(href);
  }
}
BENCHMARK(BM_ParseAndSerialize);

void BM_PatternTest(benchmark::State& state) {
  // The pattern is compiled once, outside the loop, so only test() is timed.
  auto pattern = zelvane::url::UrlPattern::create("https://zelvane.app/*");
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(pattern->test(kServiceUrl));
}
BENCHMARK(BM_PatternTest);

}  // namespace

BENCHMARK_MAIN();
