// Speed of the kd-tree PatchMatch matcher on a 640 x 480 textured pair
// (image 2 is image 1 moved by (5, -3) pixels), census with patch radius 6:
//   - BM_Level: one whole scale level as the pipeline runs it (matcher,
//     tree build, initialisation, 4 sweeps, 3 random searches);
//   - BM_FourLevels: the levels of steps 8, 4, 2 and 1 in a row;
//   - BM_Descriptors, BM_TreeBuild, BM_CreateTree: the descriptors of every
//     pixel, the build alone over them, and both together;
//   - BM_Sweeps, BM_RandomSearch: the refinement passes on their own (4
//     sweeps, 3 searches), from the level's initial flow map perturbed.
// Args are the scale step and the OpenMP team size the benchmark sets
// (omp_set_num_threads); the matcher may cap its contended passes below it.
// Times are wall-clock. Items are grid points (one per sweep or search pass
// and point), or descriptors for the tree benchmarks.
//
// Figures on the 15-core development machine (medians; other jobs running,
// so spreads of 20% and more between runs):
//   BM_Level step 1: 1.02 s on 1 thread, 0.67 s on 2, 0.53 s on 4, 0.45 s
//     on 8, 0.43 s on 15; step 8: 276, 174, 164, 153, 145 ms. The tree
//     (descriptors and build, 130-160 ms on 15 threads) is most of step 8.
//   BM_FourLevels: 0.61 s on 1 thread, 0.47 s on 15.
//   BM_Descriptors 65 ms on one thread; computed in parallel inside
//   createTree they take about 24 ms on 15 threads.
//   KD_Patchmatch_contended_benchmark, 1 / 2 / 4 / 8 / 15 threads:
//     4 sweeps, step 1: 85, 281, 404, 487, 655 ms; step 8: 9.3, 7.9, 8.6,
//     11.3, 15.3 ms. 3 random searches, step 1: 180, 96-237, 399-493,
//     381-564, 497-565 ms; step 8: 10.2, 5.4, 4.8-7.0, 6.7-8.4, 8.3-9.1 ms.
//     Four levels with every pass on all 15 threads: 1.6-2.2 s. With the
//     library's one thread for sweeps and random searches 0.47-0.55 s, the
//     fastest and the steadiest of the counts tried.
#include "KD_Patchmatch.h"
#include "support/pairs.h"
#include "support/threads.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

namespace {

const int kRows = 480;
const int kCols = 640;
const int kRadius = 6;
const int kShiftX = 5, kShiftY = -3;

using Threads = support::ThreadCountGuard;

const textured::ShiftedPair& pair()
{
    static const textured::ShiftedPair p = textured::shiftedPair(kRows, kCols, kShiftX, kShiftY, 1);
    return p;
}

std::unique_ptr<KD_Patchmatch> level(int step)
{
    const textured::ShiftedPair& p = pair();
    auto m = std::make_unique<KD_Patchmatch>(p.img1, p.img2, 1, kRadius * step, p.img1, p.img2,
                                             step >= 2 ? 8 : 4, kRadius);
    m->_matching_method = FlowMapProcessor::CENSUS;
    m->_matching_options = step;
    return m;
}

int64_t gridPoints(int step)
{
    return (int64_t)((kRows + step - 1) / step) * ((kCols + step - 1) / step);
}

// Share of interior grid points that found the shift: a sanity check that
// the benchmark times a level that works.
double shiftFound(const cv::Mat2f& flow, int step)
{
    const int margin = kRadius * step + 8;
    int grid = 0, found = 0;
    for (int y = 0; y < kRows; y += step)
        for (int x = 0; x < kCols; x += step) {
            if (y < margin || x < margin || y >= kRows - margin || x >= kCols - margin)
                continue;
            ++grid;
            const cv::Vec2f f = flow(y, x);
            found += std::abs(f[0] - kShiftX) < 0.5f && std::abs(f[1] - kShiftY) < 0.5f;
        }
    return grid ? (double)found / grid : 0;
}

void BM_Level(benchmark::State& state)
{
    const int step = (int)state.range(0);
    Threads team((int)state.range(1));
    cv::Mat2f flow;
    for (auto _ : state) {
        auto m = level(step);
        m->calculateANNFlow(step);
        m->autoPropagate(4, false, 0, (float)step, step);
        flow = m->_flow;
    }
    state.counters["found"] = shiftFound(flow, step);
    state.SetItemsProcessed(state.iterations() * gridPoints(step));
}

// The four levels of a run with k = 3 (steps 8, 4, 2, 1), each finer level
// refining the previous level's flow map in place. (The run's low-pass
// filtering of the feature images per level is left out.)
void BM_FourLevels(benchmark::State& state)
{
    Threads team((int)state.range(0));
    cv::Mat2f flow;
    for (auto _ : state) {
        flow = cv::Mat2f();
        for (int step = 8; step >= 1; step /= 2) {
            auto m = level(step);
            if (flow.empty()) {
                m->calculateANNFlow(step);
            } else {
                m->_flows[0] = flow;
                m->connectBaseTo(0, false);
                m->recalculateError(0);
            }
            m->autoPropagate(4, false, 0, (float)step, step);
            flow = m->_flow;
        }
    }
    state.counters["found"] = shiftFound(flow, 1);
    state.SetItemsProcessed(state.iterations() * gridPoints(1));
}

std::vector<element<27> > descriptors(KD_Patchmatch& m)
{
    std::vector<element<27> > elements;
    elements.reserve((size_t)kRows * kCols);
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j)
            elements.push_back(m.calcElement(i, j, m._toKDPadded));
    return elements;
}

void BM_Descriptors(benchmark::State& state)
{
    auto m = level(1);
    for (auto _ : state) {
        std::vector<element<27> > elements = descriptors(*m);
        benchmark::DoNotOptimize(elements.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}

// The build alone, over the descriptors of every pixel, with the root cell
// made from their exact bounds.
void BM_TreeBuild(benchmark::State& state)
{
    const int leafSize = (int)state.range(0);
    Threads team((int)state.range(1));
    auto m = level(1);
    const std::vector<element<27> > elements = descriptors(*m);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<KdTree>();
        tree->elementData = elements;
        tree->maxLeafSize = leafSize;
        tree->elementIDXs.resize(elements.size());
        for (size_t k = 0; k < elements.size(); ++k)
            tree->elementIDXs[k] = (int)k;
        priorityNcube cube;
        for (int d = 0; d < 27; ++d) {
            float lo = FLT_MAX, hi = -FLT_MAX;
            for (const element<27>& e : elements) {
                lo = std::min(lo, e[d]);
                hi = std::max(hi, e[d]);
            }
            cube.addDimension(hi - lo, lo, hi);
        }
        state.ResumeTiming();
        tree->root.build(tree.get(), cube, 0, (int)elements.size());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}

void BM_CreateTree(benchmark::State& state)
{
    const int leafSize = (int)state.range(0);
    Threads team((int)state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto m = level(1);
        state.ResumeTiming();
        m->createTree(cv::Mat_<unsigned char>(), leafSize);
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}

// A matcher of the given step with its initial flow map from the kd-tree,
// moved by up to one step at every grid point (as a random search would),
// so that neighbours differ and every candidate gets scored; and a copy of
// that map to start every timed pass from.
struct Initialised {
    std::unique_ptr<KD_Patchmatch> m;
    cv::Mat2f flow;
    cv::Mat1f error;
};

Initialised initialised(int step)
{
    Initialised init;
    init.m = level(step);
    init.m->calculateANNFlow(step);
    cv::RNG rng(2);
    for (int y = 0; y < kRows; y += step)
        for (int x = 0; x < kCols; x += step) {
            cv::Vec2f& f = init.m->_flows[0](y, x);
            f += cv::Vec2f(rng.uniform(-(float)step, (float)step), rng.uniform(-(float)step, (float)step));
        }
    init.m->recalculateError(0);
    init.flow = init.m->_flows[0].clone();
    init.error = init.m->_errors[0].clone();
    return init;
}

void restore(Initialised& init)
{
    init.flow.copyTo(init.m->_flows[0]);
    init.error.copyTo(init.m->_errors[0]);
}

void BM_Sweeps(benchmark::State& state)
{
    const int step = (int)state.range(0);
    Initialised init = initialised(step);
    Threads team((int)state.range(1));
    const int directions[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
    for (auto _ : state) {
        state.PauseTiming();
        restore(init);
        state.ResumeTiming();
        for (const auto& d : directions)
            init.m->propagate(d[0] * step, d[1] * step, false, 0);
    }
    state.SetItemsProcessed(state.iterations() * 4 * gridPoints(step));
}

void BM_RandomSearch(benchmark::State& state)
{
    const int step = (int)state.range(0);
    Initialised init = initialised(step);
    Threads team((int)state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        restore(init);
        state.ResumeTiming();
        for (int pass = 0; pass < 3; ++pass)
            init.m->randomMove((float)step, 0, step);
    }
    state.SetItemsProcessed(state.iterations() * 3 * gridPoints(step));
}

void stepsAndThreads(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"step", "threads"});
    for (int step : {1, 8})
        for (int threads : {1, 2, 4, 8, 15})
            b->Args({step, threads});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void leafAndThreads(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"leaf", "threads"});
    for (int leaf : {4, 8})
        for (int threads : {1, 2, 15})
            b->Args({leaf, threads});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Level)->Apply(stepsAndThreads);
BENCHMARK(BM_FourLevels)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Descriptors)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeBuild)->Apply(leafAndThreads);
BENCHMARK(BM_CreateTree)->Apply(leafAndThreads);
BENCHMARK(BM_Sweeps)->Apply(stepsAndThreads);
BENCHMARK(BM_RandomSearch)->Apply(stepsAndThreads);

}  // namespace

BENCHMARK_MAIN();
