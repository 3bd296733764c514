// The whole pipeline as the command-line program runs it: the raw flow map
// (construction), genFiltered(5, 50, 7) with both backward flow maps, and
// getEpicMatches(4), on synthetic textured pairs with default parameters
// (r 6, r2 5, k 3).
//
// Arguments: width, height, threads (0: the OpenMP default). Counters give
// the wall time of each stage per iteration and the process's peak resident
// memory so far (ru_maxrss); for the peak of one configuration alone, select
// it with --benchmark_filter, e.g. 'width:1024/height:436/threads:0'.
#include "Nimbrel.h"
#include "support/pairs.h"
#include "support/threads.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <sstream>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peakMegabytes()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

void Pipeline(benchmark::State& state)
{
    const cv::Size size((int)state.range(0), (int)state.range(1));
    const int threads = state.range(2) > 0 ? (int)state.range(2) : omp_get_num_procs();
    const synthetic::Pair pair = synthetic::defaultPair(size);
    const support::ThreadCountGuard team(threads);

    // The progress lines would interleave with the report.
    std::ostringstream progress;
    std::streambuf* const out = std::cout.rdbuf(progress.rdbuf());
    double raw = 0, filtered = 0, matched = 0;
    size_t matches = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Nimbrel nimbrel(pair.img1, pair.img2, 6, 5, 3, cv::Mat(), cv::Mat(), 3);
        raw += secondsSince(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(nimbrel.genFiltered(5.0f, 50.0f, 7).data);
        filtered += secondsSince(start);
        start = std::chrono::steady_clock::now();
        matches = nimbrel.getEpicMatches(4).size() / 4;
        matched += secondsSince(start);
    }
    std::cout.rdbuf(out);

    const auto perIteration = benchmark::Counter::kAvgIterations;
    state.counters["threads"] = threads;
    state.counters["raw_s"] = benchmark::Counter(raw, perIteration);
    state.counters["filtered_s"] = benchmark::Counter(filtered, perIteration);
    state.counters["matches_s"] = benchmark::Counter(matched, perIteration);
    state.counters["matches"] = (double)matches;
    state.counters["peak_MB"] = peakMegabytes();
    if (matches == 0)
        state.SkipWithError("no matches");
}

BENCHMARK(Pipeline)
    ->ArgNames({"width", "height", "threads"})
    ->Args({640, 480, 0})
    ->Args({1024, 436, 0})
    ->Args({640, 480, 1})
    ->Args({1024, 436, 1})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
