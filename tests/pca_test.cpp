// Tests of PCA, the joint reduction of two dense descriptor images: on a
// small fixture whose principal axes, variances and mean are known, the
// feature images hold each sample's coordinates along the axes (up to one
// sign per axis), image 1 first, row-major; on images larger than one
// block of the projection, every pixel still gets its own sample's
// projection; identical inputs give identical feature images; too few
// samples fail the component-count assertion. Expected values are met
// within tolerances, so that any BLAS may compute them; only the two
// feature images of identical inputs are compared bit for bit.
#include "support/bits.h"
#include "support/threads.h"
#include "tools.h"

#include <gtest/gtest.h>
#include <omp.h>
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

// Random descriptors of more pixels than one block of the projection: the
// channels are scaled apart, so that the principal axes are well separated
// and small rounding differences cannot swap them.
cv::Mat_<cv::Vec<float, 128> > largeDescriptors(uint64 seed)
{
    cv::Mat_<cv::Vec<float, 128> > image(250, 300);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);
    for (auto& descriptor : image)
        for (int c = 0; c < 128; ++c)
            descriptor[c] *= std::exp2(-c / 8.f);
    return image;
}

// Largest absolute difference, relative to the largest absolute expected value.
double relativeDifference(const cv::Mat& got, const cv::Mat& expected)
{
    return cv::norm(got, expected, cv::NORM_INF) / cv::norm(expected, cv::NORM_INF);
}

TEST(PCA, LargeImagesGiveEveryPixelItsOwnProjection)
{
    const auto sift1 = largeDescriptors(1), sift2 = largeDescriptors(2);
    cv::Mat_<cv::Vec3f> features1, features2;
    PCA<3, 128>(sift1, sift2, features1, features2, 0);

    // The same analysis, projected in one piece: sample i is pixel i of
    // image 1, sample N + i pixel i of image 2, row-major.
    const int n = int(sift1.total());
    cv::Mat1f samples;
    cv::vconcat(sift1.reshape(1, n), sift2.reshape(1, n), samples);
    const cv::PCA pca(samples, cv::noArray(), cv::PCA::DATA_AS_ROW, 3);
    const cv::Mat projection = pca.project(samples);
    ASSERT_EQ(features1.size(), sift1.size());
    ASSERT_EQ(features2.size(), sift1.size());
    EXPECT_LT(relativeDifference(features1.reshape(1, n), projection.rowRange(0, n)), 1e-5);
    EXPECT_LT(relativeDifference(features2.reshape(1, n), projection.rowRange(n, 2 * n)), 1e-5);
}

// Bitwise: both images go through the same computation, whichever BLAS
// does it, in one block and in several.
TEST(PCA, IdenticalImagesGiveIdenticalFeatureImages)
{
    cv::Mat_<cv::Vec<float, 128> > small(5, 7);
    cv::randu(small, 0, 255);
    for (const auto& sift : {small, largeDescriptors(3)}) {
        cv::Mat_<cv::Vec3f> features1, features2;
        PCA<3, 128>(sift, sift.clone(), features1, features2, 0);
        EXPECT_EQ(cv::countNonZero(features1.reshape(1) != features2.reshape(1)), 0)
            << sift.rows << "x" << sift.cols;
        // The features differ between pixels: the reduction did run.
        EXPECT_GT(cv::norm(features1.reshape(1).row(0) - features1.reshape(1).row(1)), 0);
    }
}

// An OpenMP build of OpenBLAS splits the matrix products of cv::PCA by the
// team size, which changes their last bits; the feature images must still
// be the same bytes with one thread and with all (at this size, 2 x 76800
// samples, OpenBLAS's split of the products did change them).
TEST(PCA, FeatureImagesDoNotDependOnTheThreadCount)
{
    using Sift = cv::Mat_<cv::Vec<float, 128> >;
    Sift sift1(240, 320), sift2(240, 320);
    cv::randu(sift1, 0, 1);
    cv::randu(sift2, 0, 1);
    cv::Mat_<cv::Vec<float, 30> > oneThread1, oneThread2, allThreads1, allThreads2;
    {
        support::ThreadCountGuard team(1);
        PCA<30, 128>(sift1, sift2, oneThread1, oneThread2, 0);
    }
    {
        support::ThreadCountGuard team(omp_get_num_procs());
        PCA<30, 128>(sift1, sift2, allThreads1, allThreads2, 0);
    }
    EXPECT_TRUE(support::sameBits(oneThread1, allThreads1));
    EXPECT_TRUE(support::sameBits(oneThread2, allThreads2));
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
