// -SIFTFlow runs of Nimbrels (30 feature channels) and Nimbrels-s3 (3) on a
// small real pair: a crop of a photograph and the same crop moved by a known
// whole-pixel shift, and two identical copies of the crop. The dense SIFT
// images and their joint reduction shift with the image, so the raw flow
// map must find the shift; identical files give equal feature images, so
// every raw vector must be exactly zero. Each run also writes the filtered
// map and the matches, and must end with status 0 and nothing on standard
// error, which in the sanitizer build means no AddressSanitizer or
// UndefinedBehaviorSanitizer report either.
#include "support/process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kBinDir = NIMBRELS_BIN_DIR;
const cv::Size kSize(80, 60);
const cv::Vec2f kShift(3, -2);  // content of shifted.png against crop.png

using support::readWholeFile;

// Where the runs read and write their files, made by SetUpTestSuite.
std::string& workDir()
{
    static std::string dir;
    return dir;
}

// A Middlebury flow file as a two-channel map (empty when malformed).
cv::Mat2f readFlow(const std::string& name)
{
    const std::string bytes = readWholeFile(name);
    if (bytes.size() < 12 || bytes.compare(0, 4, "PIEH") != 0)
        return {};
    std::int32_t cols, rows;
    std::memcpy(&cols, bytes.data() + 4, 4);
    std::memcpy(&rows, bytes.data() + 8, 4);
    if (bytes.size() != 12 + 8 * size_t(cols) * size_t(rows))
        return {};
    cv::Mat2f flow(rows, cols);
    std::memcpy(flow.data, bytes.data() + 12, bytes.size() - 12);
    return flow;
}

struct SiftFlowResult {
    int status;  // exit status, or -1 when ended by a signal
    std::string err;
    cv::Mat2f raw;
};

// Runs `program` -SIFTFlow on two files of workDir(), all outputs named.
SiftFlowResult runSiftFlow(const std::string& program, const std::string& file1,
                           const std::string& file2)
{
    const std::string dir = workDir();
    const std::string prefix = dir + "/" + program + "_" + file2;
    const support::ProgramRun run = support::runProgram(
        {kBinDir + "/" + program, dir + "/" + file1, dir + "/" + file2, "-SIFTFlow", "-ouff",
         prefix + ".raw.flo", "-offf", prefix + ".filtered.flo", "-osm", prefix + ".match"},
        prefix);
    return {run.status, run.err, readFlow(prefix + ".raw.flo")};
}

double fractionNear(const cv::Mat2f& flow, cv::Vec2f expected, float tolerance)
{
    int near = 0;
    for (int y = 0; y < flow.rows; ++y)
        for (int x = 0; x < flow.cols; ++x) {
            const cv::Vec2f d = flow(y, x) - expected;
            near += std::abs(d[0]) <= tolerance && std::abs(d[1]) <= tolerance;
        }
    return double(near) / double(flow.total());
}

class SiftFlowRun : public ::testing::Test {
protected:
    // crop.png, shifted.png (content moved by kShift) and copy.png (the
    // bytes of crop.png again), 80 x 60 pixels of a real photograph.
    static void SetUpTestSuite()
    {
        workDir() = support::scratchDirectory("siftflow").string();
        const std::string dir = workDir();
        const cv::Mat photo = cv::imread(
            "/usr/share/doc/opencv-doc/examples/data/basketball1.png", cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty());
        const cv::Rect crop(300, 200, kSize.width, kSize.height);
        ASSERT_TRUE(cv::imwrite(dir + "/crop.png", photo(crop)));
        ASSERT_TRUE(cv::imwrite(dir + "/shifted.png",
                                photo(crop - cv::Point(int(kShift[0]), int(kShift[1])))));
        std::ofstream(dir + "/copy.png", std::ios::binary) << readWholeFile(dir + "/crop.png");
    }
};

TEST_F(SiftFlowRun, FindsAKnownShiftInBothBuilds)
{
    for (const char* program : {"Nimbrels", "Nimbrels-s3"}) {
        const SiftFlowResult run = runSiftFlow(program, "crop.png", "shifted.png");
        EXPECT_EQ(run.status, 0) << program;
        EXPECT_EQ(run.err, "") << program;
        ASSERT_EQ(run.raw.size(), kSize) << program;
        // About 90% come out within a tenth of a pixel; the rest are pixels
        // whose target leaves the image and an occasional poor match.
        EXPECT_GT(fractionNear(run.raw, kShift, 0.1f), 0.6) << program;
    }
}

TEST_F(SiftFlowRun, IdenticalFilesGiveZeroFlowInBothBuilds)
{
    for (const char* program : {"Nimbrels", "Nimbrels-s3"}) {
        const SiftFlowResult run = runSiftFlow(program, "crop.png", "copy.png");
        EXPECT_EQ(run.status, 0) << program;
        EXPECT_EQ(run.err, "") << program;
        ASSERT_EQ(run.raw.size(), kSize) << program;
        // Equal feature images: zero displacement costs nothing at every pixel.
        EXPECT_EQ(fractionNear(run.raw, cv::Vec2f(0, 0), 0.f), 1.0) << program;
    }
}

}  // namespace
