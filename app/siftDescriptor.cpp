// SIFT descriptors of keypoints of octave 0 and layer 0, computed as OpenCV
// 4.6's cv::SIFT::create(0, 3, 0.04, 10, 1.6) computes them.
//
// We compute them ourselves because OpenCV 4.6 sizes its descriptor scratch
// buffer by the sampling window, not by the 128 floats it writes into it: for
// keypoint size 0.5 the window has 7 x 7 = 49 samples and every descriptor
// overruns the heap buffer (opencv/opencv#26139, fixed after 4.6 by
// opencv/opencv#26148). Our buffers are sized by what is written.
//
// The arithmetic follows the build of OpenCV's descriptor code that OpenCV
// dispatches to on this processor (AVX-512, AVX2 or SSE4.1), down to its
// rounding: the final values are rounded to integers, so a difference in the
// last bit of an intermediate value can change a descriptor entry by one.
// Those builds differ in two ways, both captured by DescriptorArithmetic:
// the number of SIMD lanes, which decides which window samples go through
// the vector loop and how the first norm is summed, and whether the
// compiler fused multiplications and additions (it did in the AVX2 and
// AVX-512 builds, which have FMA, outside the vector intrinsics).
#include "siftDescriptor.h"

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <vector>

namespace {

constexpr int kWidth = 4;                    // spatial bins per direction
constexpr int kBins = 8;                     // orientation bins per cell
constexpr int kLength = kWidth * kWidth * kBins;  // 128
constexpr float kInitialSigma = 0.5f;        // blur assumed in the input image
constexpr float kSigma = 1.6f;               // blur of the octave's first layer
constexpr float kCellSizeFactor = 3.f;       // cell width per keypoint scale
constexpr float kMagnitudeThreshold = 0.2f;  // clipping, relative to the norm
constexpr float kIntegerScale = 512.f;       // norm of the final descriptor

// The padded histogram: one cell border on every side, and two extra
// orientation bins that are folded back onto bins 0 and 1.
constexpr int kPaddedWidth = kWidth + 2;
constexpr int kPaddedBins = kBins + 2;
constexpr int kHistogramLength = kPaddedWidth * kPaddedWidth * kPaddedBins;

struct DescriptorArithmetic {
    int lanes;   // width of OpenCV's float vectors
    bool fused;  // a * b + c rounded once outside the vector intrinsics
};

// Mirrors OpenCV's dispatch of its descriptor code (it checks the same
// features in this order, and honours OPENCV_CPU_DISABLE the same way).
DescriptorArithmetic dispatchedArithmetic()
{
    if (cv::checkHardwareSupport(CV_CPU_AVX512_SKX))
        return {16, true};
    if (cv::checkHardwareSupport(CV_CPU_AVX2))
        return {8, true};
    return {4, false};
}

inline float mulAdd(float a, float b, float c, bool fused)
{
    return fused ? std::fma(a, b, c) : a * b + c;
}

// Sum of the lanes of a vector accumulator, in the order of OpenCV's
// v_reduce_sum for that vector width.
float reduceLanes(const float* lane, int lanes)
{
    switch (lanes) {
    case 16: {
        float quarter[4];
        for (int i = 0; i < 4; ++i)
            quarter[i] = (lane[i] + lane[i + 8]) + (lane[i + 4] + lane[i + 12]);
        return (quarter[0] + quarter[1]) + (quarter[2] + quarter[3]);
    }
    case 8:
        return ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
               ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    default:
        return (lane[0] + lane[2]) + (lane[1] + lane[3]);
    }
}

// The image cv::SIFT describes keypoints of octave 0, layer 0 on, when all
// given keypoints are of octave 0: the grey values as float (its fixed-point
// scale is 1 in float builds), blurred from the assumed initial blur to
// sigma 1.6. With no keypoint below octave 0 the image is not doubled.
cv::Mat1f firstLayer(const cv::Mat& grey)
{
    cv::Mat1f grey32;
    grey.convertTo(grey32, CV_32F, 1, 0);
    const float sigmaDifference =
        std::sqrt(std::max(kSigma * kSigma - kInitialSigma * kInitialSigma, 0.01f));
    cv::Mat1f layer;
    cv::GaussianBlur(grey32, layer, cv::Size(), sigmaDifference, sigmaDifference);
    return layer;
}

// Per-thread buffers, grown to the largest window met; `magnitude` shares
// `dy` and the exponentials overwrite the weights, as in OpenCV, because the
// OpenCV maths functions take a different path for in-place calls.
struct Scratch {
    std::vector<float> dx, dy, orientation, weight, rowBin, colBin;
    float histogram[kHistogramLength];
    float raw[kLength];

    void reserveWindow(size_t samples)
    {
        if (dx.size() >= samples)
            return;
        for (std::vector<float>* buffer : {&dx, &dy, &orientation, &weight, &rowBin, &colBin})
            buffer->resize(samples);
    }
};

// Geometry of one keypoint's sampling window.
struct Window {
    cv::Point centre;
    float orientation;  // degrees, the keypoint angle mirrored
    float cosine;       // rotation divided by the cell width in pixels
    float sine;
    int radius;
};

Window windowOf(const cv::KeyPoint& keypoint, const cv::Mat1f& image)
{
    Window window;
    window.centre = cv::Point(cvRound(keypoint.pt.x), cvRound(keypoint.pt.y));
    window.orientation = 360.f - keypoint.angle;
    if (std::abs(window.orientation - 360.f) < FLT_EPSILON)
        window.orientation = 0.f;

    const float radians = window.orientation * static_cast<float>(CV_PI / 180);
    const float cellWidth = kCellSizeFactor * (keypoint.size * 0.5f);
    window.cosine = std::cos(radians) / cellWidth;
    window.sine = std::sin(radians) / cellWidth;

    // Cells reach sqrt(2) * (width + 1) / 2 cell widths from the centre with
    // interpolation; the image diagonal bounds the window for huge sizes.
    window.radius = cvRound(cellWidth * 1.4142135623730951f * (kWidth + 1) * 0.5f);
    const double diagonal = std::sqrt(static_cast<double>(image.cols) * image.cols +
                                      static_cast<double>(image.rows) * image.rows);
    window.radius = std::min(window.radius, static_cast<int>(diagonal));
    return window;
}

// Gradients, bin coordinates and Gaussian weights of the window samples that
// fall into the descriptor's cells (with one cell of interpolation margin)
// and have all four neighbours inside the image. Returns their number.
int collectSamples(const cv::Mat1f& image, const Window& w, bool fused, Scratch& s)
{
    const float weightScale = -1.f / (kWidth * kWidth * 0.5f);
    const size_t side = 2 * static_cast<size_t>(w.radius) + 1;
    s.reserveWindow(side * side);

    int count = 0;
    for (int i = -w.radius; i <= w.radius; ++i) {
        const float fi = static_cast<float>(i);
        for (int j = -w.radius; j <= w.radius; ++j) {
            const float fj = static_cast<float>(j);
            const float colRotated = mulAdd(fj, w.cosine, -(fi * w.sine), fused);
            const float rowRotated = mulAdd(fj, w.sine, fi * w.cosine, fused);
            // Centre of cell 1 (rotated coordinate 1.5) lands on bin 1.
            const float rowBin = rowRotated + kWidth / 2 - 0.5f;
            const float colBin = colRotated + kWidth / 2 - 0.5f;
            const int r = w.centre.y + i;
            const int c = w.centre.x + j;
            if (!(rowBin > -1 && rowBin < kWidth && colBin > -1 && colBin < kWidth && r > 0 &&
                  r < image.rows - 1 && c > 0 && c < image.cols - 1))
                continue;

            s.dx[count] = image(r, c + 1) - image(r, c - 1);
            s.dy[count] = image(r - 1, c) - image(r + 1, c);
            s.rowBin[count] = rowBin;
            s.colBin[count] = colBin;
            s.weight[count] =
                mulAdd(colRotated, colRotated, rowRotated * rowRotated, fused) * weightScale;
            ++count;
        }
    }

    cv::hal::fastAtan2(s.dy.data(), s.dx.data(), s.orientation.data(), count, true);
    cv::hal::magnitude32f(s.dx.data(), s.dy.data(), s.dy.data(), count);
    cv::hal::exp32f(s.weight.data(), s.weight.data(), count);
    return count;
}

// Adds one sample to the eight histogram bins around it (trilinear
// interpolation over row, column and orientation). In the fused form the
// products by the orientation fraction are rounded once with the
// subtraction and with the bin addition that use them.
void addSample(const Scratch& s, int k, float keypointOrientation, bool fused, float* hist)
{
    const float binsPerDegree = kBins / 360.f;
    float rowBin = s.rowBin[k];
    float colBin = s.colBin[k];
    float oriBin = (s.orientation[k] - keypointOrientation) * binsPerDegree;
    const float magnitude = s.dy[k] * s.weight[k];

    const int r0 = cvFloor(rowBin);
    const int c0 = cvFloor(colBin);
    int o0 = cvFloor(oriBin);
    rowBin -= r0;
    colBin -= c0;
    oriBin -= o0;
    if (o0 < 0)
        o0 += kBins;
    if (o0 >= kBins)
        o0 -= kBins;

    const float r1 = magnitude * rowBin, r0w = magnitude - r1;
    const float rc11 = r1 * colBin, rc10 = r1 - rc11;
    const float rc01 = r0w * colBin, rc00 = r0w - rc01;

    // Bin offsets of the eight corners: (row, column) pairs, each with the
    // lower and the upper orientation bin.
    const float corner[4] = {rc00, rc01, rc10, rc11};
    const int cornerOffset[4] = {0, kPaddedBins, kPaddedWidth * kPaddedBins,
                                 (kPaddedWidth + 1) * kPaddedBins};
    float* base = hist + ((r0 + 1) * kPaddedWidth + c0 + 1) * kPaddedBins + o0;
    for (int q = 0; q < 4; ++q) {
        float* bin = base + cornerOffset[q];
        if (fused) {
            bin[0] += std::fma(-corner[q], oriBin, corner[q]);
            bin[1] = std::fma(corner[q], oriBin, bin[1]);
        } else {
            const float upper = corner[q] * oriBin;
            bin[0] += corner[q] - upper;
            bin[1] += upper;
        }
    }
}

// Folds the two extra orientation bins of every cell back onto bins 0 and
// 1 (orientations wrap around) and copies the cells, row by row, into raw.
void foldHistogram(Scratch& s)
{
    for (int i = 0; i < kWidth; ++i)
        for (int j = 0; j < kWidth; ++j) {
            float* cell = s.histogram + ((i + 1) * kPaddedWidth + (j + 1)) * kPaddedBins;
            cell[0] += cell[kBins];
            cell[1] += cell[kBins + 1];
            std::copy(cell, cell + kBins, s.raw + (i * kWidth + j) * kBins);
        }
}

// Clips the entries at 0.2 of the descriptor's norm, scales the result to
// norm 512 and rounds every entry to an integer in [0, 255]. The first norm
// is summed as OpenCV's vector loop sums it: lane by lane, then across.
void normalise(Scratch& s, const DescriptorArithmetic& arithmetic, float* out)
{
    float lane[16] = {};
    for (int k = 0; k < kLength; ++k)
        lane[k % arithmetic.lanes] =
            mulAdd(s.raw[k], s.raw[k], lane[k % arithmetic.lanes], arithmetic.fused);
    const float threshold = std::sqrt(reduceLanes(lane, arithmetic.lanes)) * kMagnitudeThreshold;

    float squares = 0;
    for (int k = 0; k < kLength; ++k) {
        s.raw[k] = std::min(s.raw[k], threshold);
        squares = mulAdd(s.raw[k], s.raw[k], squares, arithmetic.fused);
    }
    const float scale = kIntegerScale / std::max(std::sqrt(squares), FLT_EPSILON);
    for (int k = 0; k < kLength; ++k)
        out[k] = static_cast<float>(std::min(std::max(cvRound(s.raw[k] * scale), 0), 255));
}

void describe(const cv::Mat1f& image, const cv::KeyPoint& keypoint,
              const DescriptorArithmetic& arithmetic, Scratch& s, float* out)
{
    const Window window = windowOf(keypoint, image);
    const int samples = collectSamples(image, window, arithmetic.fused, s);

    std::fill(s.histogram, s.histogram + kHistogramLength, 0.f);
    // OpenCV's vector loop covers whole groups of `lanes` samples, without
    // fusing; the rest goes through its scalar loop.
    const int vectorised = samples - samples % arithmetic.lanes;
    for (int k = 0; k < samples; ++k)
        addSample(s, k, window.orientation, arithmetic.fused && k >= vectorised, s.histogram);

    foldHistogram(s);
    normalise(s, arithmetic, out);
}

}  // namespace

void siftDescriptors(const cv::Mat& grey, const std::vector<cv::KeyPoint>& keypoints,
                     cv::Mat1f& descriptors)
{
    assert(grey.type() == CV_8UC1 && !grey.empty());
    const cv::Mat1f image = firstLayer(grey);
    const DescriptorArithmetic arithmetic = dispatchedArithmetic();
    const long count = static_cast<long>(keypoints.size());
    descriptors.create(static_cast<int>(count), kLength);

    // Each keypoint writes only its own descriptor row.
#pragma omp parallel
    {
        Scratch scratch;
#pragma omp for schedule(static)
        for (long i = 0; i < count; ++i) {
            assert(keypoints[i].octave == 0);
            describe(image, keypoints[i], arithmetic, scratch, descriptors[static_cast<int>(i)]);
        }
    }
}
