// siftDescriptors against OpenCV 4.6's cv::SIFT at keypoint sizes whose
// sampling window holds at least 128 samples, where cv::SIFT's scratch
// buffer is large enough for the descriptor it writes. Size 0.5, the one
// the program uses, is compared in siftDescriptor_padded.
//
// The descriptors are integers in [0, 255], so any rounding difference in
// the computation shows as an entry off by one; it takes many keypoints to
// meet one, hence the full 640 x 480 photograph.
#include "siftDescriptor_compare.h"

#include <gtest/gtest.h>

namespace {

using namespace sift_test;

TEST(SiftDescriptors, EqualOpenCvOnDenseGrids)
{
    const cv::Mat real = realGrey();
    const cv::Mat random = randomGrey({131, 97});
    const Case cases[] = {
        {"real, size 1.5", real, gridKeypoints(real.size(), 1.5f, 0.f)},
        {"real, size 3", real, gridKeypoints(real.size(), 3.f, 0.f)},
        {"real, size 1.5, random angles", real, gridKeypoints(real.size(), 1.5f, kRandomAngles)},
        {"random, size 1.5", random, gridKeypoints(random.size(), 1.5f, 0.f)},
        {"random, size 3, random angles", random, gridKeypoints(random.size(), 3.f, kRandomAngles)},
    };
    for (const Case& c : cases)
        expectEqualOpenCv(c);
}

TEST(SiftDescriptors, EqualOpenCvOffTheGridAndAtTheBorders)
{
    const cv::Mat random = randomGrey({61, 43});
    const cv::Mat tiny = randomGrey({9, 7});
    const Case cases[] = {
        // Sub-pixel centres, centres outside the image (descriptors with
        // few or no samples) and sizes from 1.1 to 12.
        {"scattered", random, scatteredKeypoints(random.size(), 3000, 1.1f, 12.f)},
        // Windows larger than the image diagonal are cut to it.
        {"tiny image, size 40", tiny, gridKeypoints(tiny.size(), 40.f, 0.f)},
    };
    for (const Case& c : cases)
        expectEqualOpenCv(c);
}

}  // namespace
