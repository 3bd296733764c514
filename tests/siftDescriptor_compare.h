// Shared by the two SIFT descriptor test programs: keypoint sets, test
// images, cv::SIFT as the reference, and the comparison.
#pragma once

#include "siftDescriptor.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace sift_test {

// Angle value that asks for a different random angle at every keypoint.
constexpr float kRandomAngles = -1000.f;

// One keypoint per pixel, row-major, octave 0 and class id -1, as the
// program makes them.
inline std::vector<cv::KeyPoint> gridKeypoints(cv::Size size, float keypointSize, float angle)
{
    cv::RNG rng(17);
    std::vector<cv::KeyPoint> keypoints;
    keypoints.reserve(size.area());
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const float a = angle == kRandomAngles ? rng.uniform(0.f, 360.f) : angle;
            keypoints.emplace_back(cv::Point2f(float(x), float(y)), keypointSize, a, 0.f, 0, -1);
        }
    return keypoints;
}

// Keypoints at random sub-pixel positions, some outside the image, with
// random sizes in [minSize, maxSize) and random angles.
inline std::vector<cv::KeyPoint> scatteredKeypoints(cv::Size size, int count, float minSize,
                                                    float maxSize)
{
    cv::RNG rng(23);
    std::vector<cv::KeyPoint> keypoints;
    for (int i = 0; i < count; ++i) {
        const cv::Point2f at(rng.uniform(-4.f, size.width + 4.f),
                             rng.uniform(-4.f, size.height + 4.f));
        keypoints.emplace_back(at, rng.uniform(minSize, maxSize), rng.uniform(0.f, 360.f), 0.f,
                               0, -1);
    }
    return keypoints;
}

inline cv::Mat randomGrey(cv::Size size)
{
    cv::Mat grey(size, CV_8UC1);
    cv::RNG rng(5);
    rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
    return grey;
}

// A real photograph (640 x 480 grey) from OpenCV's sample data.
inline cv::Mat realGrey()
{
    return cv::imread("/usr/share/doc/opencv-doc/examples/data/basketball1.png",
                      cv::IMREAD_GRAYSCALE);
}

inline cv::Mat opencvDescriptors(const cv::Mat& grey, std::vector<cv::KeyPoint> keypoints)
{
    cv::Mat descriptors;
    cv::SIFT::create(0, 3, 0.04, 10, 1.6)->compute(grey, keypoints, descriptors);
    return descriptors;
}

// Every entry within `relative` of the reference entry (relative to the
// reference's magnitude, 1 for entries below 1); reports how many entries
// differ and the first one.
inline ::testing::AssertionResult descriptorsMatch(const cv::Mat1f& ours,
                                                   const cv::Mat& reference, double relative)
{
    if (reference.type() != CV_32F || ours.size() != reference.size())
        return ::testing::AssertionFailure()
               << "shapes differ: ours " << ours.rows << "x" << ours.cols << ", OpenCV "
               << reference.rows << "x" << reference.cols << " of type " << reference.type();
    long differing = 0;
    std::ostringstream first;
    for (int k = 0; k < reference.rows; ++k)
        for (int c = 0; c < reference.cols; ++c) {
            const double want = reference.at<float>(k, c), got = ours(k, c);
            if (std::abs(got - want) <= relative * std::max(1.0, std::abs(want)))
                continue;
            if (differing++ == 0)
                first << "keypoint " << k << " entry " << c << ": ours " << got << ", OpenCV "
                      << want;
        }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << differing << " of " << reference.total() << " entries differ; first at "
           << first.str();
}

struct Case {
    std::string name;
    cv::Mat grey;
    std::vector<cv::KeyPoint> keypoints;
};

inline void expectEqualOpenCv(const Case& c)
{
    ASSERT_FALSE(c.grey.empty()) << c.name;
    cv::Mat1f ours;
    siftDescriptors(c.grey, c.keypoints, ours);
    EXPECT_TRUE(descriptorsMatch(ours, opencvDescriptors(c.grey, c.keypoints), 1e-5)) << c.name;
}

}  // namespace sift_test
