// End-to-end accuracy of the pipeline on a synthetic pair with known flow:
// a textured background moving by about (34, 10) with a slight zoom and
// rotation, and three textured discs moving by 30 to 45 pixels in other
// directions, 256 x 192 pixels, default parameters (r 6, r2 5, k 3,
// genFiltered(5, 50, 7), getEpicMatches(4)).
//
// The bounds are regression limits, not targets. They were set from 30 runs
// with 15 threads and 10 with one thread (the random search makes the result
// vary from run to run with several threads; with one thread every run
// gave the same figures, which lie inside the ranges below):
//
//   raw flow, visible pixels: average end-point error 0.21 .. 0.35 px,
//     share off by more than 3 px 0.13 % .. 0.24 %;
//   outlier share (occluded, or off by more than 3 px) of the pixels that
//     keep a vector: raw 31.0 % .. 31.1 % (the occluded pixels are 30.9 %
//     of the image), filtered 2.2 % .. 2.9 %, matches 0.8 % .. 1.8 % (in
//     every run at least 0.8 points below the filtered share);
//   visible pixels that keep a vector after filtering: 99.7 % .. 99.9 %;
//   about 3870 matches of 4096 cells.
//
// The bounds below leave room for that spread, and fail when one of the
// discs is matched to the background (about 5 % of the visible pixels, an
// average end-point error above 3 px), when the checks stop removing the
// occluded pixels, or when they remove much of what is visible.
#include "Nimbrel.h"
#include "support/bits.h"
#include "support/pairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <vector>

namespace {

using support::isInvalid;

float endPointError(cv::Vec2f flow, cv::Vec2f truth)
{
    return (float)cv::norm(flow - truth);
}

struct Share {
    int pixels = 0;
    int outliers = 0;
    double value() const { return pixels ? (double)outliers / pixels : 1.0; }
};

// A vector is an outlier when its pixel is occluded (no true target is seen
// in image 2, which is what the checks are meant to catch) or when it is off
// by more than 3 px.
bool isOutlier(const synthetic::Pair& pair, int y, int x, cv::Vec2f flow)
{
    return !pair.visible(y, x) || endPointError(flow, pair.flow(y, x)) > 3.0f;
}

Share mapShare(const synthetic::Pair& pair, const cv::Mat2f& flow)
{
    Share share;
    for (int y = 0; y < flow.rows; ++y)
        for (int x = 0; x < flow.cols; ++x)
            if (!isInvalid(flow(y, x))) {
                ++share.pixels;
                share.outliers += isOutlier(pair, y, x, flow(y, x));
            }
    return share;
}

Share matchShare(const synthetic::Pair& pair, const std::vector<float>& matches)
{
    Share share;
    for (size_t i = 0; i + 3 < matches.size(); i += 4) {
        const int x = (int)matches[i], y = (int)matches[i + 1];
        ++share.pixels;
        share.outliers +=
            isOutlier(pair, y, x, cv::Vec2f(matches[i + 2] - matches[i], matches[i + 3] - matches[i + 1]));
    }
    return share;
}

TEST(Accuracy, SyntheticPairWithKnownFlow)
{
    const synthetic::Pair pair = synthetic::defaultPair(cv::Size(256, 192));
    testing::internal::CaptureStdout();
    Nimbrel nimbrel(pair.img1, pair.img2, 6, 5, 3, cv::Mat(), cv::Mat(), 3);
    const cv::Mat2f raw = nimbrel._fields[1];
    const cv::Mat2f filtered = nimbrel.genFiltered(5.0f, 50.0f, 7);
    const std::vector<float> matches = nimbrel.getEpicMatches(4);
    testing::internal::GetCapturedStdout();

    double errorSum = 0;
    int visible = 0, off3 = 0, visibleKept = 0;
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x) {
            if (!pair.visible(y, x))
                continue;
            ++visible;
            const float error = endPointError(raw(y, x), pair.flow(y, x));
            errorSum += error;
            off3 += error > 3.0f;
            visibleKept += !isInvalid(filtered(y, x));
        }
    const double averageError = errorSum / visible;
    const double off3Share = (double)off3 / visible;
    const double keptShare = (double)visibleKept / visible;
    const Share rawShare = mapShare(pair, raw), filteredShare = mapShare(pair, filtered);
    const Share matchesShare = matchShare(pair, matches);
    std::cout << "raw: average end-point error " << averageError << " px, off by > 3 px "
              << off3Share << "; outlier shares: raw " << rawShare.value() << ", filtered "
              << filteredShare.value() << ", matches " << matchesShare.value() << " of "
              << matchesShare.pixels << "; visible pixels kept " << keptShare << std::endl;

    EXPECT_LT(averageError, 1.0);
    EXPECT_LT(off3Share, 0.02);
    EXPECT_EQ(rawShare.pixels, raw.rows * raw.cols) << "the raw map has a vector everywhere";
    EXPECT_LT(filteredShare.value(), rawShare.value());
    EXPECT_LT(filteredShare.value(), 0.06);
    EXPECT_LT(matchesShare.value(), filteredShare.value());
    EXPECT_GT(keptShare, 0.95);
    EXPECT_GT(matchesShare.pixels, (raw.rows / 3) * (raw.cols / 3) / 2);
}

}  // namespace
