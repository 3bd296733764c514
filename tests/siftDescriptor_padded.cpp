// siftDescriptors against OpenCV 4.6's cv::SIFT at keypoint size 0.5, the
// size the program uses.
//
// There cv::SIFT writes its 128-float descriptor into a scratch buffer sized
// for the 7 x 7 sampling window (opencv/opencv#26139), past the end of the
// heap block it takes from cv::fastMalloc. This program replaces
// cv::fastMalloc and cv::fastFree for the whole process (OpenCV calls them
// through the dynamic linker, and the executable exports its own), adding
// padding behind every block, so that the overrun lands in memory the
// block owns and cv::SIFT's results can serve as the reference. It is a
// program of its own so that the padding applies nowhere else.
#include "siftDescriptor_compare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// More than the 128 floats the overrun can reach past a block's end.
constexpr size_t kPadding = 4096;
constexpr size_t kAlignment = 64;  // what cv::fastMalloc guarantees

std::atomic<long> paddedBlocks{0};

}  // namespace

namespace cv {

void* fastMalloc(size_t size)
{
    void* block = nullptr;
    if (posix_memalign(&block, kAlignment, size + kPadding) != 0)
        throw std::bad_alloc();
    ++paddedBlocks;
    return block;
}

void fastFree(void* block)
{
    std::free(block);
}

}  // namespace cv

namespace {

using namespace sift_test;

TEST(SiftDescriptorsAtHalfPixel, EqualPaddedOpenCv)
{
    const cv::Mat real = realGrey();
    const cv::Mat random = randomGrey({131, 97});
    const Case cases[] = {
        {"real, size 0.5", real, gridKeypoints(real.size(), 0.5f, 0.f)},
        {"real, size 0.5, random angles", real, gridKeypoints(real.size(), 0.5f, kRandomAngles)},
        {"random, size 0.5", random, gridKeypoints(random.size(), 0.5f, 0.f)},
        {"scattered, sizes 0.2 to 1", random, scatteredKeypoints(random.size(), 3000, 0.2f, 1.f)},
    };
    const long before = paddedBlocks;
    for (const Case& c : cases)
        expectEqualOpenCv(c);
    // Without this, cv::SIFT would have run on unpadded blocks.
    EXPECT_GT(paddedBlocks - before, 0) << "OpenCV did not allocate through the padded cv::fastMalloc";
}

}  // namespace
