// Tests of PCA, the joint reduction of two dense descriptor images: on a
// small fixture whose principal axes, variances and mean are known, the
// feature images hold each sample's coordinates along the axes (up to one
// sign per axis), image 1 first, row-major; identical inputs give identical
// feature images; too few samples fail the component-count assertion.
#include "tools.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <string>

namespace {

constexpr int kChannels = 4;
constexpr int kRows = 2;
constexpr int kCols = 3;
constexpr int kPixels = kRows * kCols;
using Descriptors = cv::Mat_<cv::Vec<float, kChannels> >;

// Sample i = mean + a[i] * axis1 + b[i] * axis2. Both coordinate lists sum
// to zero and are orthogonal to each other, so axis1 (variance 182 / 12)
// and axis2 (variance 1) are the principal axes and `mean` is the mean; the
// other two directions have no variance. Samples 0 to 5 are image 1 and 6
// to 11 image 2, each row-major.
const float kA[2 * kPixels] = {6, 5, 4, 3, 2, 1, -1, -2, -3, -4, -5, -6};
const float kB[2 * kPixels] = {1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1};
const cv::Vec4f kMean(5, -2, 1, 0.5f);
const cv::Vec4f kAxis1(0.6f, 0.8f, 0, 0);
const cv::Vec4f kAxis2(0, 0, 0.8f, -0.6f);

Descriptors knownImage(int first)
{
    Descriptors image(kRows, kCols);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x) {
            const int i = first + y * kCols + x;
            image(y, x) = kMean + kA[i] * kAxis1 + kB[i] * kAxis2;
        }
    return image;
}

// Coordinate c of sample i along the fixture's axes (0 beyond the two).
float expectedCoordinate(int i, int c)
{
    return c == 0 ? kA[i] : c == 1 ? kB[i] : 0.f;
}

template <int components>
void expectKnownProjection()
{
    cv::Mat_<cv::Vec<float, components> > features1, features2;
    PCA<components, kChannels>(knownImage(0), knownImage(kPixels), features1, features2, 0);
    ASSERT_EQ(features1.size(), cv::Size(kCols, kRows));
    ASSERT_EQ(features2.size(), cv::Size(kCols, kRows));

    const std::string name = std::to_string(components) + " components";
    for (int c = 0; c < components; ++c) {
        // An axis may come out with either sign, the same for every sample.
        const float sign = features1(0, 0)[c] * expectedCoordinate(0, c) < 0 ? -1.f : 1.f;
        for (int i = 0; i < 2 * kPixels; ++i) {
            const int pixel = i % kPixels;
            const auto& features = i < kPixels ? features1 : features2;
            EXPECT_NEAR(features(pixel / kCols, pixel % kCols)[c],
                        sign * expectedCoordinate(i, c), 1e-4)
                << name << ", sample " << i << ", component " << c;
        }
    }
}

TEST(PCA, ProjectsOntoKnownPrincipalAxes)
{
    expectKnownProjection<1>();
    expectKnownProjection<2>();
    // The third axis has no variance: every coordinate along it is 0.
    expectKnownProjection<3>();
}

TEST(PCA, IdenticalImagesGiveIdenticalFeatureImages)
{
    cv::Mat_<cv::Vec<float, 128> > sift(5, 7);
    cv::randu(sift, 0, 255);
    cv::Mat_<cv::Vec3f> features1, features2;
    PCA<3, 128>(sift, sift.clone(), features1, features2, 0);
    EXPECT_EQ(cv::countNonZero(features1.reshape(1) != features2.reshape(1)), 0);
    // The features differ between pixels: the reduction did run.
    EXPECT_GT(cv::norm(features1.reshape(1).row(0) - features1.reshape(1).row(1)), 0);
}

TEST(PCADeathTest, FewerSamplesThanComponentsFailTheAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two samples (one pixel per image) span at most two components.
    Descriptors one1 = knownImage(0).rowRange(0, 1).colRange(0, 1).clone();
    Descriptors one2 = knownImage(kPixels).rowRange(0, 1).colRange(0, 1).clone();
    cv::Mat_<cv::Vec3f> features1, features2;
    EXPECT_DEATH((PCA<3, kChannels>(one1, one2, features1, features2, 0)),
                 "res.cols == components");
}

}  // namespace
