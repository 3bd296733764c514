// The SIFTFlow feature images: the SIFT + PCA step alone, and the default
// `Nimbrels -SIFTFlow` run as a whole, on a 640 x 480 and a 1024 x 436
// pair, with the default number of OpenMP threads.
//
// The pairs are two frames of OpenCV's sample data (Debian's opencv-doc):
// 640 x 480 as they are, 1024 x 436 scaled by 1.6 and cut to the middle
// rows (the pairs of bench/cli_benchmark.sh).
//
// BM_SiftFlowStep does what the program's SIFTFlow step does: dense SIFT of
// both grey images (the descriptor matrix seen as a 128-channel image), then
// PCA<S, 128>, which takes both over. Counters: sift_s and pca_s per step, and step_peak_MiB, the
// most resident memory the step added to the process (the kernel's peak
// counter is reset before each step).
//
// BM_NimbrelsSiftFlowRun starts the program (two files and -SIFTFlow, so
// all three outputs under their default names) as a child process: wall
// time is the benchmark's real time; cpu_s (user + system) and peak_MiB
// (maximum resident set) are the child's, as the kernel reports them.
#include "siftDescriptor.h"
#include "support/process.h"
#include "support/scratch.h"
#include "tools.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const kFrames = "/usr/share/doc/opencv-doc/examples/data";

// Frame i (1 or 2) of the pair of the given width (640 or 1024), in colour.
cv::Mat frame(int width, int i)
{
    const cv::Mat original =
        cv::imread(std::string(kFrames) + "/basketball" + std::to_string(i) + ".png",
                   cv::IMREAD_COLOR);
    if (original.empty())
        throw std::runtime_error("missing OpenCV sample frames (package opencv-doc)");
    if (width == 640)
        return original;
    cv::Mat large;
    cv::resize(original, large, cv::Size(1024, 768), 0, 0, cv::INTER_CUBIC);
    return large(cv::Rect(0, (768 - 436) / 2, 1024, 436)).clone();
}

cv::Mat grey(const cv::Mat& colour)
{
    cv::Mat result;
    cv::cvtColor(colour, result, cv::COLOR_BGR2GRAY);
    return result;
}

// As the program's SIFT_: one keypoint of size 0.5 per pixel, the
// descriptor matrix seen as a 128-channel image.
cv::Mat denseSift(const cv::Mat& grey)
{
    std::vector<cv::KeyPoint> keypoints;
    keypoints.reserve(grey.total());
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
            keypoints.emplace_back(cv::Point2f(float(x), float(y)), 0.5f, 0.f, 0.f, 0, -1);
    cv::Mat1f descriptors(grey.rows * grey.cols, 128);
    siftDescriptors(grey, keypoints, descriptors);
    return descriptors.reshape(128, grey.rows);
}

// Resident and peak resident memory of this process, in kB.
long statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Lowers the kernel's peak resident counter to the current resident size.
void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

template <int S>
void BM_SiftFlowStep(benchmark::State& state)
{
    const int width = int(state.range(0));
    const cv::Mat grey1 = grey(frame(width, 1)), grey2 = grey(frame(width, 2));
    double sift = 0, pca = 0, peakKb = 0;
    for (auto _ : state) {
        const long before = statusKb("VmRSS:");
        resetPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        cv::Mat sift1 = denseSift(grey1), sift2 = denseSift(grey2);
        const auto described = std::chrono::steady_clock::now();
        cv::Mat_<cv::Vec<float, S> > features1, features2;
        PCA<S, 128>(std::move(sift1), std::move(sift2), features1, features2, 0);
        const auto reduced = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(features1.data);
        sift += seconds(described - start);
        pca += seconds(reduced - described);
        peakKb = std::max(peakKb, double(statusKb("VmHWM:") - before));
    }
    const double steps = double(state.iterations());
    state.counters["sift_s"] = sift / steps;
    state.counters["pca_s"] = pca / steps;
    state.counters["step_peak_MiB"] = peakKb / 1024;
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(state.iterations() * 2 * int64_t(grey1.total()));
}

// Runs `argv` with standard output and error discarded; returns its usage.
rusage runChild(const std::vector<std::string>& args)
{
    const support::ProgramRun run = support::runProgram(args, "");
    if (!run.exitedWith(0))
        throw std::runtime_error(args[0] + " failed");
    return run.usage;
}

double cpuSeconds(const rusage& u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void BM_NimbrelsSiftFlowRun(benchmark::State& state)
{
    const int width = int(state.range(0));
    const std::string dir = support::scratchDirectory("siftflow_benchmark").string();
    const std::string file1 = dir + "/frame1.png", file2 = dir + "/frame2.png";
    cv::imwrite(file1, frame(width, 1));
    cv::imwrite(file2, frame(width, 2));

    double cpu = 0, peakKb = 0;
    for (auto _ : state) {
        // The kernel counts the memory of the process image a child replaces
        // into the child's peak, and the forked child starts as a copy of
        // this process: ours must not carry the peak of an earlier benchmark.
        resetPeakMemory();
        const rusage usage = runChild({NIMBRELS_PROGRAM, file1, file2, "-SIFTFlow"});
        cpu += cpuSeconds(usage);
        peakKb = std::max(peakKb, double(usage.ru_maxrss));
    }
    state.counters["cpu_s"] = cpu / double(state.iterations());
    state.counters["peak_MiB"] = peakKb / 1024;
    state.counters["threads"] = omp_get_max_threads();
    std::filesystem::remove_all(dir);
}

BENCHMARK_TEMPLATE(BM_SiftFlowStep, 30)->Arg(640)->Arg(1024)->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SiftFlowStep, 3)->Arg(640)->Arg(1024)->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NimbrelsSiftFlowRun)->Arg(640)->Arg(1024)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
