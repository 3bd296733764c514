// Where the time of a default census run goes, phase by phase, on the
// example frames of Debian's opencv-doc package (basketball1/2.png) at
// 640x480 and scaled to 1024x436 as bench/cli_benchmark.sh makes them.
//
// One iteration does what the command-line program does without options,
// with the calls of the pipeline made here one by one so that each can be
// timed: read both files and make the Lab images; compute the forward and
// both backward flow maps level by level (steps 8, 4, 2, 1) as
// Nimbrel::propagateScale does; check and filter as genFiltered does; pick
// the matches; write the two flow files and the match file (in place, not
// through the program's temporary files). Counters give the seconds per
// iteration of each phase:
//   read_lab   reading and Lab conversion of both images
//   setup      per level: low-pass resizes, the matcher (padded images, flow
//              and error maps), the error map of the adopted flow map
//   tree       descriptors of image 2 and the kd-tree build (step 8)
//   ann        the kd-tree queries of the grid pixels (step 8)
//   sweeps     the propagation sweeps of all levels
//   search     the random-search passes of all levels
//   release    the end of every level (matcher and tree freed)
//   filters    copy of the raw map, consistency checks, region filter
//   matches    sparse match selection
//   write      the three output files
// The wall time of an iteration is their sum and a little more.
//
// Arguments: width, height, threads (0: all).
#include "KD_Patchmatch.h"
#include "Nimbrel.h"
#include "support/bits.h"
#include "support/scratch.h"
#include "support/threads.h"
#include "tools.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

const std::string kFrames = "/usr/share/doc/opencv-doc/examples/data/basketball";
const int kR = 6, kR2 = 5, kMaxScale = 8;

using Clock = std::chrono::steady_clock;

// Seconds per phase, summed over the iterations.
class Phases {
public:
    // Runs `work` and adds its wall time to `phase`.
    template <typename Work>
    auto time(const char* phase, Work work)
    {
        const Clock::time_point start = Clock::now();
        struct Add {
            double& total;
            Clock::time_point start;
            ~Add() { total += std::chrono::duration<double>(Clock::now() - start).count(); }
        } add{_seconds[phase], start};
        return work();
    }

    void report(benchmark::State& state) const
    {
        for (const auto& phase : _seconds)
            state.counters[phase.first] =
                benchmark::Counter(phase.second, benchmark::Counter::kAvgIterations);
    }

private:
    std::map<std::string, double> _seconds;
};

// The input file of one frame and size, written into `dir`; empty when the
// frame is missing.
std::string inputFile(const std::string& dir, cv::Size size, int frame)
{
    const std::string name = dir + "/" + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + "_" + std::to_string(frame) + ".png";
    cv::Mat image = cv::imread(kFrames + std::to_string(frame) + ".png", cv::IMREAD_COLOR);
    if (image.empty())
        return "";
    if (size != image.size()) {
        cv::Mat large;
        cv::resize(image, large, cv::Size(1024, 768), 0, 0, cv::INTER_CUBIC);
        image = large(cv::Rect(0, (768 - size.height) / 2, size.width, size.height));
    }
    return cv::imwrite(name, image) ? name : "";
}

// The program's Lab image of a file.
cv::Mat labImage(const std::string& file)
{
    cv::Mat image = cv::imread(file, cv::IMREAD_COLOR);
    cv::Mat_<cv::Vec3f> lab;
    image.convertTo(lab, CV_32F);
    lab *= 1.0 / 255;
    cv::cvtColor(lab, lab, cv::COLOR_RGB2Lab);
    return lab;
}

// One scale level as Nimbrel::propagateScale runs it, its calls timed.
cv::Mat2f level(Phases& phases, int step, int r, const cv::Mat& img1, const cv::Mat& img2,
                cv::Mat2f flow)
{
    auto matcher = phases.time("setup", [&] {
        const float f = 1.0f / (float)step;
        cv::Mat down1, down2, blurred1, blurred2;
        cv::resize(img1, down1, cv::Size(), f, f, cv::INTER_AREA);
        cv::resize(img2, down2, cv::Size(), f, f, cv::INTER_AREA);
        cv::resize(down1, blurred1, img1.size(), 0, 0, cv::INTER_LANCZOS4);
        cv::resize(down2, blurred2, img1.size(), 0, 0, cv::INTER_LANCZOS4);
        auto m = std::make_unique<KD_Patchmatch>(blurred1, blurred2, 1, r * step, img1, img2,
                                                 step >= 2 ? 8 : 4, r);
        m->_matching_method = FlowMapProcessor::CENSUS;
        m->_matching_options = step;
        if (!flow.empty()) {
            m->_flows[0] = flow;
            m->connectBaseTo(0, false);
            m->recalculateError(0);
        }
        return m;
    });
    if (flow.empty()) {
        phases.time("tree", [&] { matcher->createTree(cv::Mat_<unsigned char>(), matcher->_kdLeafSize); });
        matcher->_treeBuilt = true;
        phases.time("ann", [&] { matcher->calculateANNFlow(step); });
    }
    // autoPropagate(4, false, 0, step, step), call by call.
    const int directions[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            phases.time("search", [&] { matcher->randomMove((float)step, 0, step); });
        phases.time("sweeps", [&] {
            matcher->propagate(directions[i][0] * step, directions[i][1] * step, false, 0);
        });
    }
    const cv::Mat2f result = matcher->_flow;
    phases.time("release", [&] { matcher.reset(); });
    return result;
}

cv::Mat2f flowMap(Phases& phases, int r, const cv::Mat& img1, const cv::Mat& img2)
{
    cv::Mat2f flow;
    for (int step = kMaxScale; step > 0; step /= 2)
        flow = level(phases, step, r, img1, img2, flow);
    return flow;
}

// The filters and the match selection are members of Nimbrel that use
// nothing of the object: a small one serves, made once (its progress line
// kept off the report).
Nimbrel& filterObject()
{
    static Nimbrel* nimbrel = [] {
        std::ostringstream progress;
        std::streambuf* const out = std::cout.rdbuf(progress.rdbuf());
        const cv::Mat image(4, 4, CV_32FC3, cv::Scalar::all(1));
        Nimbrel* made = new Nimbrel(image, image, 1, 1, FlowMapProcessor::CENSUS, cv::Mat(), cv::Mat(), 0);
        std::cout.rdbuf(out);
        return made;
    }();
    return *nimbrel;
}

void Phases_(benchmark::State& state)
{
    const cv::Size size((int)state.range(0), (int)state.range(1));
    const std::string dir = support::scratchDirectory("phases").string();
    const std::string file1 = inputFile(dir, size, 1), file2 = inputFile(dir, size, 2);
    if (file1.empty() || file2.empty()) {
        state.SkipWithError("needs the basketball frames (Debian package opencv-doc)");
        return;
    }
    support::ThreadCountGuard team(state.range(2) > 0 ? (int)state.range(2) : omp_get_num_procs());
    const std::string& out = dir;
    Nimbrel& filters = filterObject();
    Phases phases;
    for (auto _ : state) {
        const cv::Mat lab1 = phases.time("read_lab", [&] { return labImage(file1); });
        const cv::Mat lab2 = phases.time("read_lab", [&] { return labImage(file2); });
        const cv::Mat2f raw = flowMap(phases, kR, lab1, lab2);
        const cv::Mat2f back = flowMap(phases, kR, lab2, lab1);
        const cv::Mat2f back2 = flowMap(phases, kR2, lab2, lab1);
        cv::Mat2f filtered;
        cv::Mat1f cost;
        phases.time("filters", [&] {
            filtered = raw.clone();
            cost = cv::Mat1f(raw.rows, raw.cols, 0.0f);
            filters.forwardBackwardInconsisitencies(filtered, back, 5.0f, cost);
            filters.forwardBackwardInconsisitencies(filtered, back2, 5.0f, cost);
            filters.regionFilter(filtered, raw, 50.0f, 3.0f);
        });
        const std::vector<float> matches =
            phases.time("matches", [&] { return filters.sparseMatchesList(filtered, cost, 4); });
        const bool written = phases.time("write", [&] {
            return saveNimbrel(raw, out + "/raw.flo") && saveNimbrel(filtered, out + "/filtered.flo") &&
                   saveMatches(matches, out + "/matches.txt");
        });
        if (!written || matches.empty()) {
            state.SkipWithError("no output written");
            return;
        }
    }
    phases.report(state);
    state.counters["threads"] = omp_get_max_threads();
}

BENCHMARK(Phases_)
    ->Name("Phases")
    ->ArgNames({"width", "height", "threads"})
    ->Args({1024, 436, 0})
    ->Args({640, 480, 0})
    ->Args({1024, 436, 1})
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
