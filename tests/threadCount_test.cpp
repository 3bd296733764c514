// The programs' output files do not depend on the number of threads: runs
// with 2, 3 and all threads write the bytes of the run with one thread, on
// crops of a real frame pair and on a pair so small that its coarsest grid
// has fewer sweep tiles than there are threads.
#include "support/process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

namespace {

const std::string kFrames = "/usr/share/doc/opencv-doc/examples/data/basketball";
using support::ProgramRun;

struct Crop {
    const char* name;
    cv::Rect rect;
};

// 160 x 120: 15 x 20 points on the coarsest grid (step 8), many tiles at
// step 1. 37 x 23: 3 x 5 points at step 8, a single tile of processed
// points.
const Crop kCrops[] = {{"crop160x120", cv::Rect(240, 180, 160, 120)},
                       {"crop37x23", cv::Rect(300, 200, 37, 23)}};

// Writes both crops of both frames into `dir`; false when the frames are
// missing.
bool writeCrops(const std::string& dir)
{
    for (int i = 1; i <= 2; ++i) {
        const cv::Mat frame = cv::imread(kFrames + std::to_string(i) + ".png", cv::IMREAD_COLOR);
        if (frame.empty())
            return false;
        for (const Crop& crop : kCrops)
            if (!cv::imwrite(dir + "/" + crop.name + "_" + std::to_string(i) + ".png",
                             frame(crop.rect)))
                return false;
    }
    return true;
}

// The three output files of one run in `dir`, concatenated, with their
// sizes.
std::string runOutputs(const std::string& dir, const std::string& program, const std::string& crop,
                       const std::vector<std::string>& options, int threads)
{
    const std::string tag = dir + "/threads-" + program + "-" + crop + "-" + std::to_string(threads);
    std::vector<std::string> args = {std::string(NIMBRELS_BIN_DIR) + "/" + program,
                                     dir + "/" + crop + "_1.png", dir + "/" + crop + "_2.png",
                                     "-ouff", tag + ".raw.flo", "-offf", tag + ".filtered.flo",
                                     "-osm", tag + ".match"};
    args.insert(args.end(), options.begin(), options.end());
    support::RunOptions team;
    team.env = {"OMP_NUM_THREADS=" + std::to_string(threads)};
    const ProgramRun run = support::runProgram(args, tag, team);
    EXPECT_TRUE(run.exitedWith(0)) << program << " " << crop << " on " << threads << " threads: "
                                   << run.out << run.err;
    EXPECT_EQ(run.out, "Generating Nimbrel...\nGenerating Nimbrel...\nGenerating Nimbrel...\n");
    std::string files;
    for (const char* suffix : {".raw.flo", ".filtered.flo", ".match"}) {
        const std::string bytes = support::readWholeFile(tag + suffix);
        files += std::to_string(bytes.size()) + ":" + bytes;
    }
    return files;
}

TEST(ThreadCount, ProgramsWriteTheBytesOfTheOneThreadRun)
{
    const std::string dir = support::testScratchDirectory("threadCount").string();
    if (!writeCrops(dir))
        GTEST_SKIP() << "needs " << kFrames << "1.png and 2.png (Debian package opencv-doc)";
    struct Run {
        const char* program;
        std::vector<std::string> options;
    };
    const Run runs[] = {{"Nimbrels-census", {}}, {"Nimbrels", {"-SIFTFlow", "-r", "3", "-r2", "2"}}};
    for (const Run& r : runs)
        for (const Crop& crop : kCrops) {
            SCOPED_TRACE(std::string(r.program) + " on " + crop.name);
            const std::string oneThread = runOutputs(dir, r.program, crop.name, r.options, 1);
            ASSERT_GT(oneThread.size(), 2u * 12u);
            for (int threads : {2, 3, omp_get_num_procs()})
                EXPECT_TRUE(runOutputs(dir, r.program, crop.name, r.options, threads) == oneThread)
                    << threads << " threads";
        }
}

}  // namespace
