// Speed of the matching cost: FlowMapProcessor::compare on single costs,
// with each kernel set the processor runs, and recalculateError on a whole
// 640 x 480 error map with the widest set.
//
// Items are costs, so items_per_second reads as costs per second. The
// compare benchmarks run on one thread; the recalculateError benchmarks take
// the OpenMP team size as their argument and report wall-clock time.
#include "flowMapProcessor.h"
#include "support/kernelSet.h"
#include "support/threads.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <opencv2/core.hpp>

#include <random>
#include <string>
#include <vector>

namespace {

const int kRows = 480;
const int kCols = 640;
const int kQueries = 4096;

cv::Mat randomImage(int channels, uint64_t seed)
{
    cv::Mat image(kRows, kCols, CV_32FC(channels));
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0.0, 100.0);
    return image;
}

struct Query {
    int x, y;
    float x2, y2;
};

// Consecutive pixels of image 1 in scan order from row 200 on, each with a
// sub-pixel target: scattered (up to 20 pixels away in any direction, the
// targets of random search and of a poor flow map, which read image 2 all
// over) or coherent (one shift of (3.3, -2.7) plus up to one pixel of
// jitter, like neighbours that agree, which read image 2 row after row).
std::vector<Query> localQueries(bool coherent)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> shift(-20.f, 20.f), jitter(-1.f, 1.f);
    std::vector<Query> queries;
    for (int i = 0; (int)queries.size() < kQueries; ++i) {
        const int x = i % kCols, y = 200 + i / kCols;
        const float x2 = (float)x + (coherent ? 3.3f + jitter(gen) : shift(gen));
        const float y2 = (float)y + (coherent ? -2.7f + jitter(gen) : shift(gen));
        if (x2 >= 0 && y2 >= 0 && x2 < kCols && y2 < kRows)
            queries.push_back({x, y, x2, y2});
    }
    return queries;
}

// Args: method, channels, patch radius, step, coherent targets. The
// matching radius is patch radius x step, as on the scale levels of a run.
void BM_compare(benchmark::State& state, KernelSet set)
{
    const auto method = (FlowMapProcessor::MATCHING_METHOD)state.range(0);
    const int channels = (int)state.range(1);
    const int step = (int)state.range(3);
    const int radius = (int)state.range(2) * step;
    FlowMapProcessor processor(randomImage(channels, 1), randomImage(channels, 2), 1, radius,
                               method);
    processor._matching_options = step;
    const std::vector<Query> queries = localQueries(state.range(4) != 0);
    const support::KernelSetGuard kernels(set);
    for (auto _ : state) {
        for (const Query& q : queries) {
            float cost = processor.compare(q.x, q.y, q.x2, q.y2);
            benchmark::DoNotOptimize(cost);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)queries.size());
    state.counters["threads"] = 1;
}

const int L2 = FlowMapProcessor::L2;
const int NCC = FlowMapProcessor::NCC;
const int CENSUS = FlowMapProcessor::CENSUS;

// BM_compare/<set> for every kernel set the processor runs.
void registerCompare()
{
    for (KernelSet set : offeredKernelSets())
        benchmark::RegisterBenchmark((std::string("BM_compare/") + kernelSetName(set)).c_str(), BM_compare, set)
            ->ArgNames({"method", "cn", "r", "step", "coherent"})
            ->Args({CENSUS, 3, 6, 1, 0})
            ->Args({CENSUS, 3, 6, 1, 1})
            ->Args({CENSUS, 3, 6, 2, 0})
            ->Args({CENSUS, 3, 6, 4, 0})
            ->Args({CENSUS, 3, 6, 8, 0})
            ->Args({CENSUS, 3, 6, 8, 1})
            ->Args({L2, 30, 6, 1, 0})
            ->Args({L2, 30, 6, 1, 1})
            ->Args({L2, 30, 6, 2, 0})
            ->Args({L2, 30, 6, 4, 0})
            ->Args({L2, 30, 6, 8, 0})
            ->Args({L2, 30, 6, 8, 1})
            ->Args({L2, 3, 6, 1, 0})
            ->Args({L2, 3, 6, 8, 0})
            ->Args({NCC, 3, 6, 1, 0})
            ->Args({NCC, 3, 6, 8, 0});
}

// recalculateError(0) with census, radius 6, step 1 on a random flow map of
// vectors up to 20 pixels long. Arg: OpenMP threads (0: one per processor).
void BM_recalculateError(benchmark::State& state)
{
    const int threads = state.range(0) > 0 ? (int)state.range(0) : omp_get_num_procs();
    FlowMapProcessor processor(randomImage(3, 1), randomImage(3, 2), 1, 6,
                               FlowMapProcessor::CENSUS);
    processor._matching_options = 1;
    cv::RNG rng(3);
    rng.fill(processor._flows[0], cv::RNG::UNIFORM, -20.0, 20.0);
    const support::ThreadCountGuard team(threads);
    for (auto _ : state) {
        processor.recalculateError(0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kRows * kCols);
    state.counters["threads"] = threads;
}

BENCHMARK(BM_recalculateError)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    registerCompare();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
