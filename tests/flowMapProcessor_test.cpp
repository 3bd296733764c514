// Tests of FlowMapProcessor: the matching cost against a plain reference
// loop with every kernel set the processor runs, its border and bound
// cases, candidate acceptance, the working maps, the parallel error
// recalculation, and (through a helper program) the ways the constructor
// and the cost end the process.
#include "flowMapProcessor.h"
#include "patchGeometry.h"
#include "support/bits.h"
#include "support/kernelSet.h"
#include "support/process.h"
#include "support/threads.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Kernel sets by name in test messages (found by argument lookup, hence
// outside the unnamed namespace).
static void PrintTo(KernelSet set, std::ostream* os)
{
    *os << kernelSetName(set);
}

namespace {

using Method = FlowMapProcessor::MATCHING_METHOD;
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Largest float below k.
float below(float k)
{
    return std::nextafter(k, 0.0f);
}

using support::runProbe;
using support::sameBits;

std::string methodName(int method)
{
    switch (method) {
    case FlowMapProcessor::L2: return "L2";
    case FlowMapProcessor::NCC: return "NCC";
    case FlowMapProcessor::CENSUS: return "CENSUS";
    }
    return "method" + std::to_string(method);
}

// ---------------------------------------------------------------------------
// Reference cost, written out from the definition: image pixels are read with
// clamped coordinates (what the replicated border holds), one sample at a
// time, in the order rows, columns, channels.

float pixel(const cv::Mat& image, int row, int col, int c)
{
    row = std::clamp(row, 0, image.rows - 1);
    col = std::clamp(col, 0, image.cols - 1);
    return image.ptr<float>(row)[col * image.channels() + c];
}

float referenceCost(const cv::Mat& img1, const cv::Mat& img2, int R, int s, int method, int x,
                    int y, float x2, float y2)
{
    if (x2 < 0 || y2 < 0 || y2 >= (float)img2.rows || x2 >= (float)img2.cols || std::isnan(y2))
        return FLT_MAX;
    const int cn = img1.channels();
    const int P = 2 * R + 1;
    const float fx = x2 - (float)(int)x2;
    const float fy = y2 - (float)(int)y2;
    // Last top-left row and column of a 2 x 2 neighbourhood in the padded
    // image, which has rows + 2R + 1 rows and cols + 2R + 1 columns.
    const int rowLimit = img2.rows + 2 * R - 1;
    const int colLimit = img2.cols + 2 * R - 1;

    // a: padded image 1 at (row, col); b: bilinear in padded image 2 with the
    // neighbourhood at trunc(rowSum), trunc(colSum).
    auto a = [&](int row, int col, int c) { return pixel(img1, row - R, col - R, c); };
    auto b = [&](float rowSum, float colSum, int c) {
        const int row0 = std::min((int)rowSum, rowLimit) - R;
        const int col0 = std::min((int)colSum, colLimit) - R;
        const float T0 = pixel(img2, row0, col0, c);
        const float T1 = pixel(img2, row0, col0 + 1, c);
        const float B0 = pixel(img2, row0 + 1, col0, c);
        const float B1 = pixel(img2, row0 + 1, col0 + 1, c);
        const float top = T0 * (1 - fx) + T1 * fx;
        const float bottom = B0 * (1 - fx) + B1 * fx;
        return top * (1 - fy) + bottom * fy;
    };

    if (method == FlowMapProcessor::L2) {
        float cost = 0;
        for (int dy = 0; dy < P; dy += s)
            for (int dx = 0; dx < P; dx += s) {
                float d = 0;
                for (int c = 0; c < cn; ++c) {
                    const float diff = a(y + dy, x + dx, c) - b((float)dy + y2, (float)dx + x2, c);
                    d += diff * diff;
                }
                cost += std::sqrt(d);
            }
        return cost;
    }
    if (method == FlowMapProcessor::NCC) {
        const float invN = 1.0f / (float)(P * P * cn);
        float Sa = 0, Sb = 0, Saa = 0, Sbb = 0, Sab = 0;
        for (int dy = 0; dy < P; dy += s)
            for (int dx = 0; dx < P; dx += s)
                for (int c = 0; c < cn; ++c) {
                    const float va = a(y + dy, x + dx, c);
                    const float vb = b((float)dy + y2, (float)dx + x2, c);
                    Sa += va;
                    Sb += vb;
                    Saa += va * va;
                    Sbb += vb * vb;
                    Sab += va * vb;
                }
        return 1 - (Sab - invN * (Sa * Sb)) / std::sqrt((Saa - (Sa * Sa) * invN) * (Sbb - (Sb * Sb) * invN));
    }
    std::vector<float> centre1(cn), centre2(cn);
    for (int c = 0; c < cn; ++c) {
        centre1[c] = a(y + R, x + R, c);
        centre2[c] = b((float)R + y2, (float)R + x2, c);
    }
    float count = 0;
    for (int dy = 0; dy < P; dy += s)
        for (int dx = 0; dx < P; dx += s)
            for (int c = 0; c < cn; ++c) {
                const bool bit1 = centre1[c] > a(y + dy, x + dx, c);
                const bool bit2 = centre2[c] > b((float)dy + y2, (float)dx + x2, c);
                if (bit1 != bit2)
                    count += 1;
            }
    return count;
}

// ---------------------------------------------------------------------------
// Images and processors.

enum class Content { Uniform, FewLevels, Flat };

// Uniform: values in [-1, 1); FewLevels: the integers 0 to 3, so that census
// comparisons meet ties; Flat: one value, so that NCC divides by zero.
cv::Mat makeImage(int rows, int cols, int cn, Content content, uint32_t seed)
{
    cv::Mat image(rows, cols, CV_32FC(cn));
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    std::uniform_int_distribution<int> level(0, 3);
    for (int r = 0; r < rows; ++r) {
        float* p = image.ptr<float>(r);
        for (int k = 0; k < cols * cn; ++k)
            p[k] = content == Content::Uniform ? uniform(gen)
                   : content == Content::FewLevels ? (float)level(gen)
                                                   : 0.5f;
    }
    return image;
}

FlowMapProcessor makeProcessor(cv::Mat img1, cv::Mat img2, int radius, int step, int method,
                               int options = 1)
{
    FlowMapProcessor processor(img1, img2, options, radius, (Method)method);
    processor._matching_options = step;
    return processor;
}

struct Position {
    int x, y;
    float x2, y2;
};

// Random pixels of image 1 with targets of every kind: sub-pixel, integer,
// just below an integer (where dx + x2 can round up), next to and on the
// right and bottom borders, and outside image 2.
std::vector<Position> testPositions(const cv::Mat& img1, const cv::Mat& img2, uint32_t seed)
{
    std::mt19937 gen(seed);
    const int cols = img2.cols, rows = img2.rows;
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); };
    auto inside = [&](int n) {
        return std::min(std::uniform_real_distribution<float>(0.f, (float)n)(gen), below((float)n));
    };
    auto justBelowInteger = [&](int n) { return below((float)(1 + pick(n))); };
    auto nearEnd = [&](int n) { return (float)n - std::uniform_real_distribution<float>(0.f, 1.f)(gen); };
    std::vector<std::pair<float, float>> targets;
    for (int i = 0; i < 6; ++i)
        targets.push_back({inside(cols), inside(rows)});
    for (int i = 0; i < 2; ++i)
        targets.push_back({(float)pick(cols), (float)pick(rows)});
    for (int i = 0; i < 3; ++i)
        targets.push_back({justBelowInteger(cols), justBelowInteger(rows)});
    targets.push_back({nearEnd(cols), inside(rows)});
    targets.push_back({inside(cols), nearEnd(rows)});
    targets.push_back({nearEnd(cols), nearEnd(rows)});
    targets.push_back({below((float)cols), below((float)rows)});
    targets.push_back({below((float)cols), (float)(rows - 1)});
    targets.push_back({(float)cols - 0.5f, (float)rows - 0.5f});
    targets.push_back({0.f, 0.f});
    targets.push_back({(float)cols, inside(rows)});
    targets.push_back({inside(cols), (float)rows});
    targets.push_back({-1e-6f, inside(rows)});
    targets.push_back({inside(cols), kNaN});
    targets.push_back({kInf, kInf});
    std::vector<Position> positions;
    for (const auto& t : targets)
        positions.push_back({pick(img1.cols), pick(img1.rows), t.first, t.second});
    // The bottom-right pixel of image 1 against the bottom-right corner.
    positions.push_back({img1.cols - 1, img1.rows - 1, below((float)cols), below((float)rows)});
    return positions;
}

// ---------------------------------------------------------------------------
// compare() against the reference, bit for bit.

using CostCase = std::tuple<KernelSet, int, int, int>;  // kernel set, method, channels, step

class CompareMatchesReference : public ::testing::TestWithParam<CostCase> {};

TEST_P(CompareMatchesReference, BitForBitOnRandomImagesAndPositions)
{
    const auto [set, method, cn, step] = GetParam();
    const support::KernelSetGuard kernels(set);
    // Image 2 differs in size from image 1 so that bounds taken from the
    // wrong image show. Radii up to 48 make patches larger than the images;
    // at 30 channels, rows from radius 17 on no longer fit one run. Fewer
    // radii there keep the sanitizer runs short.
    const std::vector<int> radii = cn < 30 ? std::vector<int>{0, 1, 2, 3, 5, 6, 7, 12, 13, 24, 31, 47, 48}
                                           : std::vector<int>{0, 1, 2, 5, 6, 12, 13, 17, 24, 48};
    const Content contents[] = {Content::Uniform, Content::FewLevels, Content::Flat};
    uint32_t seed = 1000 * method + 100 * cn + step;
    for (int radius : radii) {
        for (Content content : contents) {
            ++seed;
            const cv::Mat img1 = makeImage(37, 53, cn, content, seed);
            const cv::Mat img2 = makeImage(41, 47, cn, content, seed + 7777);
            FlowMapProcessor processor = makeProcessor(img1, img2, radius, step, method);
            for (const Position& p : testPositions(img1, img2, seed)) {
                const float expected = referenceCost(img1, img2, radius, step, method, p.x, p.y,
                                                     p.x2, p.y2);
                const float actual = processor.compare(p.x, p.y, p.x2, p.y2);
                ASSERT_TRUE(sameBits(expected, actual))
                    << "radius " << radius << " content " << (int)content << " pixel (" << p.x
                    << ", " << p.y << ") target (" << p.x2 << ", " << p.y2 << "): expected "
                    << expected << ", got " << actual;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    KernelSetsMethodsChannelsSteps, CompareMatchesReference,
    ::testing::Combine(::testing::ValuesIn(offeredKernelSets()),
                       ::testing::Values(FlowMapProcessor::L2, FlowMapProcessor::NCC,
                                         FlowMapProcessor::CENSUS),
                       ::testing::Values(1, 3, 30), ::testing::Values(1, 2, 3, 8)),
    [](const ::testing::TestParamInfo<CostCase>& info) {
        return std::string(kernelSetName(std::get<0>(info.param))) + "_" +
               methodName(std::get<1>(info.param)) + "_cn" + std::to_string(std::get<2>(info.param)) +
               "_step" + std::to_string(std::get<3>(info.param));
    });

// The widest set is the default; every processor runs the generic one.
TEST(FlowMapProcessorKernels, WidestOfferedSetIsActiveAndAnyOfferedSetCanBeChosen)
{
    const std::vector<KernelSet> offered = offeredKernelSets();
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), KernelSet::Generic);
    EXPECT_EQ(activeCostKernels().set, offered.back());
    for (KernelSet set : offered) {
        const support::KernelSetGuard kernels(set);
        EXPECT_EQ(activeCostKernels().set, set) << kernelSetName(set);
    }
    EXPECT_EQ(activeCostKernels().set, offered.back());
}

// The kernels' regularity check answers most calls without looking at the
// columns; it must agree with the check of every column, above all for
// targets just below an integer and sums near 2^16, and beyond, where sums
// with 2^-8 left to the next integer do round up.
TEST(FlowMapProcessorKernels, RegularColumnsAgreesWithCheckingEveryColumn)
{
    std::mt19937 gen(17);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    const float fractions[] = {0.f, 0.25f, 0.5f, 1 - 1.0f / 256, below(1 - 1.0f / 256), 0.999f, below(1.f)};
    for (int i = 0; i < 200000; ++i) {
        PatchGeometry g{};
        g.step = pick(1, 8);
        g.samples = pick(1, 97);
        const int lastDx = (g.samples - 1) * g.step;
        const int n = i % 4 == 0 ? pick(65500, 65600) - lastDx : i % 4 == 1 ? pick(0, 200000) : pick(0, 20000);
        if (n < 0)
            continue;
        g.x2 = i % 2 ? (float)n + fractions[pick(0, 6)]
                     : std::uniform_real_distribution<float>((float)n, (float)n + 1)(gen);
        g.fx = g.x2 - (float)(int)g.x2;
        g.colLimit = std::max((int)g.x2, (int)g.x2 + lastDx + pick(-2, 2));
        g.col0 = neighbourhoodColumn(g, 0);
        bool everyColumn = true;
        for (int dx = g.step; dx <= lastDx; dx += g.step)
            everyColumn = everyColumn && neighbourhoodColumn(g, dx) == g.col0 + dx;
        ASSERT_EQ(regularColumns(g), everyColumn)
            << "x2 " << g.x2 << " step " << g.step << " samples " << g.samples << " limit " << g.colLimit;
    }
}

// A change of method or step on a live processor applies to the next cost.
TEST(FlowMapProcessorCompare, ReadsMethodAndStepAtEveryCall)
{
    const cv::Mat img1 = makeImage(20, 24, 3, Content::Uniform, 5);
    const cv::Mat img2 = makeImage(20, 24, 3, Content::Uniform, 6);
    FlowMapProcessor processor = makeProcessor(img1, img2, 6, 1, FlowMapProcessor::L2);
    const int methods[] = {FlowMapProcessor::CENSUS, FlowMapProcessor::L2, FlowMapProcessor::NCC};
    for (int step : {1, 2, 3, 1})
        for (int method : methods) {
            processor._matching_method = (Method)method;
            processor._matching_options = step;
            EXPECT_TRUE(sameBits(processor.compare(10, 9, 11.25f, 8.5f),
                                 referenceCost(img1, img2, 6, step, method, 10, 9, 11.25f, 8.5f)))
                << methodName(method) << " step " << step;
        }
}

// ---------------------------------------------------------------------------
// Behaviours with answers known without any reference.

struct RadiusStep {
    int radius, step;
};
const RadiusStep kLevels[] = {{0, 1}, {6, 1}, {12, 2}, {24, 4}, {48, 8}};

TEST(FlowMapProcessorCompare, IdenticalImagesCostZeroWithZeroFlow)
{
    for (int cn : {1, 3}) {
        const cv::Mat image = makeImage(15, 19, cn, Content::Uniform, 40 + cn);
        const cv::Mat flat = makeImage(15, 19, cn, Content::Flat, 0);
        for (const RadiusStep& level : kLevels)
            for (int method : {FlowMapProcessor::L2, FlowMapProcessor::CENSUS, FlowMapProcessor::NCC}) {
                // NCC is 0 only where its variances are positive: not on the
                // flat image, nor with a single sample.
                for (const cv::Mat& img : {image, flat}) {
                    if (method == FlowMapProcessor::NCC && (img.data == flat.data || level.radius == 0))
                        continue;
                    FlowMapProcessor processor =
                        makeProcessor(img, img.clone(), level.radius, level.step, method);
                    for (int y = 0; y < img.rows; ++y)
                        for (int x = 0; x < img.cols; ++x)
                            ASSERT_EQ(processor.compare(x, y, (float)x, (float)y), 0.0f)
                                << methodName(method) << " cn " << cn << " radius " << level.radius
                                << " pixel (" << x << ", " << y << ")";
                }
            }
    }
}

// Image 2 is image 1 moved by (3, -2); at integer targets every sample
// reads the moved pixel itself, so inside the images every cost is 0.
TEST(FlowMapProcessorCompare, IntegerTargetsReadPixelsUnchanged)
{
    const cv::Mat img1 = makeImage(30, 40, 3, Content::Uniform, 9);
    cv::Mat img2(30, 40, CV_32FC3, cv::Scalar::all(kNaN));
    img1(cv::Rect(0, 2, 37, 28)).copyTo(img2(cv::Rect(3, 0, 37, 28)));
    for (int method : {FlowMapProcessor::L2, FlowMapProcessor::CENSUS, FlowMapProcessor::NCC}) {
        FlowMapProcessor processor = makeProcessor(img1, img2, 4, 1, method);
        for (int y = 6; y < 24; ++y)
            for (int x = 4; x < 33; ++x)
                ASSERT_EQ(processor.compare(x, y, (float)(x + 3), (float)(y - 2)), 0.0f)
                    << methodName(method) << " pixel (" << x << ", " << y << ")";
    }
    // Radius 0, one channel, image 1 zero: the L2 cost is the magnitude of
    // the one image-2 value read, on the last row and column too.
    const cv::Mat zero(6, 7, CV_32F, cv::Scalar(0));
    const cv::Mat values = makeImage(6, 7, 1, Content::Uniform, 10);
    FlowMapProcessor processor = makeProcessor(zero, values, 0, 1, FlowMapProcessor::L2);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x)
            ASSERT_EQ(processor.compare(0, 0, (float)x, (float)y), std::fabs(values.at<float>(y, x)));
}

TEST(FlowMapProcessorCompare, TargetsOutsideImage2CostFltMaxWhateverTheMethod)
{
    const cv::Mat img1 = makeImage(8, 10, 3, Content::Uniform, 11);
    const cv::Mat img2 = makeImage(6, 5, 3, Content::Uniform, 12);  // 6 rows, 5 columns
    const std::pair<float, float> outside[] = {
        {5.f, 2.f}, {2.f, 6.f}, {5.f, 6.f}, {-1e-30f, 2.f}, {2.f, -1e-30f}, {kInf, kInf},
        {-kInf, 1.f}, {1.f, kNaN}, {1e30f, 1.f}};
    // Method 0, which no cost has, shows that the method is not looked at.
    for (int method : {1, 2, 3, 0}) {
        FlowMapProcessor processor = makeProcessor(img1, img2, 2, 1, method);
        for (const auto& t : outside)
            EXPECT_EQ(processor.compare(9, 7, t.first, t.second), FLT_MAX)
                << methodName(method) << " target (" << t.first << ", " << t.second << ")";
    }
}

// x2 = cols - 0.5 is scored; its right neighbour is the replicated last
// column, so the sample is the last column's value.
TEST(FlowMapProcessorCompare, HalfPixelBeforeTheRightAndBottomBordersIsScored)
{
    const cv::Mat zero(5, 6, CV_32F, cv::Scalar(0));
    cv::Mat values(5, 6, CV_32F, cv::Scalar(0));
    for (int y = 0; y < 5; ++y)
        values.at<float>(y, 5) = (float)(y + 1);
    for (int x = 0; x < 6; ++x)
        values.at<float>(4, x) = 8.f;
    FlowMapProcessor processor = makeProcessor(zero, values, 0, 1, FlowMapProcessor::L2);
    EXPECT_EQ(processor.compare(0, 0, 5.5f, 2.f), 3.f);
    EXPECT_EQ(processor.compare(0, 0, 2.f, 4.5f), 8.f);
    EXPECT_EQ(processor.compare(0, 0, 5.5f, 4.5f), 8.f);
    EXPECT_EQ(processor.compare(0, 0, 0.f, 0.f), 0.f);
}

// 480 rows at radius 48 and step 8 with y2 the largest float below 480: the
// last sample row's sum 96 + y2 rounds to 576, one row past the last
// neighbourhood of the 577-row padded image. The rows there all repeat the
// last image row, so the cost is that of exact arithmetic. Rows of image 2
// are all alike and image 1 is image 2 plus 1, so every one of the 13 x 13
// samples differs by exactly 1.
TEST(FlowMapProcessorCompare, SumsRoundingUpAtTheBottomAndRightBordersStayInside)
{
    cv::Mat img2(480, 64, CV_32F);
    for (int x = 0; x < 64; ++x)
        img2.col(x).setTo((float)(x % 5));
    const cv::Mat img1 = img2 + 1;
    FlowMapProcessor l2 = makeProcessor(img1, img2, 48, 8, FlowMapProcessor::L2);
    FlowMapProcessor census = makeProcessor(img2, img2.clone(), 48, 8, FlowMapProcessor::CENSUS);
    const float y2 = below(480.f);
    ASSERT_EQ((float)96 + y2, 576.f);
    for (int x : {0, 20, 63}) {
        EXPECT_EQ(l2.compare(x, 479, (float)x, y2), 169.f) << x;
        EXPECT_EQ(census.compare(x, 479, (float)x, y2), 0.f) << x;
    }
    // The same at the right border: 96 + x2 rounds up to 160 there.
    const float x2 = below(64.f);
    ASSERT_EQ((float)96 + x2, 160.f);
    cv::Mat rows2(60, 64, CV_32F);
    for (int y = 0; y < 60; ++y)
        rows2.row(y).setTo((float)(y % 7));
    FlowMapProcessor right = makeProcessor(rows2 + 1, rows2, 48, 8, FlowMapProcessor::L2);
    for (int y : {0, 30, 59})
        EXPECT_EQ(right.compare(63, y, x2, (float)y), 169.f) << y;
}

// Image 1 peaks at the pixel, image 2 dips at the target: every sample but
// the centre has census bit 1 in image 1 and 0 in image 2, 168 x 3 pairs.
// No cost of patch radius 6 on three channels exceeds 169 x 3 = 507.
TEST(FlowMapProcessorCompare, CensusCostIsAtMost507ForRadius6OnThreeChannels)
{
    cv::Mat peak(40, 40, CV_32FC3, cv::Scalar::all(0));
    peak.at<cv::Vec3f>(20, 20) = cv::Vec3f(10, 10, 10);
    cv::Mat dip(40, 40, CV_32FC3, cv::Scalar::all(1));
    dip.at<cv::Vec3f>(21, 18) = cv::Vec3f(-10, -10, -10);
    for (int step : {1, 2, 8}) {
        FlowMapProcessor processor =
            makeProcessor(peak, dip, 6 * step, step, FlowMapProcessor::CENSUS);
        EXPECT_EQ(processor.compare(20, 20, 18.f, 21.f), 504.f) << step;
        FlowMapProcessor noise = makeProcessor(makeImage(40, 40, 3, Content::Uniform, 20 + step),
                                               makeImage(40, 40, 3, Content::Uniform, 30 + step),
                                               6 * step, step, FlowMapProcessor::CENSUS);
        for (int y = 0; y < 40; y += 3)
            for (int x = 0; x < 40; x += 3) {
                const float cost = noise.compare(x, y, 39.5f - (float)x, (float)y * 0.9f);
                ASSERT_GE(cost, 0.f);
                ASSERT_LE(cost, 507.f);
                ASSERT_EQ(cost, std::floor(cost));
            }
    }
}

// NCC at patch size 25 and step 2 sums 169 x cn terms but normalises by
// 625 x cn. In double precision from the analytic sums: with image 2
// constant c, 1 - c Sa k / sqrt((Saa - Sa^2 / N) 169 cn c^2 k), k = 1 - 169/625.
// A normaliser of 169 x cn would make the image-2 variance 0 and the cost
// NaN or infinite.
TEST(FlowMapProcessorCompare, NccNormalisesByTheFullPatchAtStepsAboveOne)
{
    for (int cn : {1, 3}) {
        const cv::Mat img1 = makeImage(30, 30, cn, Content::Uniform, 50 + cn) + cv::Scalar::all(2);
        const cv::Mat img2(30, 30, CV_32FC(cn), cv::Scalar::all(0.5));
        FlowMapProcessor processor = makeProcessor(img1, img2, 12, 2, FlowMapProcessor::NCC);
        const int x = 15, y = 14;
        double Sa = 0, Saa = 0;
        for (int dy = 0; dy < 25; dy += 2)
            for (int dx = 0; dx < 25; dx += 2)
                for (int c = 0; c < cn; ++c) {
                    const double a = pixel(img1, y - 12 + dy, x - 12 + dx, c);
                    Sa += a;
                    Saa += a * a;
                }
        const double N = 625.0 * cn, terms = 169.0 * cn, c = 0.5, k = 1 - terms / N;
        const double expected = 1 - c * Sa * k / std::sqrt((Saa - Sa * Sa / N) * terms * c * c * k);
        EXPECT_NEAR(processor.compare(x, y, 16.25f, 13.75f), expected, 1e-4) << cn;
    }
}

// ---------------------------------------------------------------------------
// noticeFlow: the four acceptance rules, and where it writes.

struct NoticeCase {
    const char* name;
    cv::Vec2f stored;
    float storedError;  // NaN: use NaN; a negative value: the candidate's own cost
    cv::Vec2f candidate;
    bool accepted;
};

TEST(FlowMapProcessorNoticeFlow, AcceptsCandidatesNotWorseThanTheStoredOne)
{
    const cv::Mat img1 = makeImage(12, 14, 3, Content::Uniform, 60);
    const cv::Mat img2 = makeImage(12, 14, 3, Content::Uniform, 61);
    const int x = 5, y = 6;
    const float ownCost = -1;
    const NoticeCase cases[] = {
        {"equal cost replaces", {1, 1}, ownCost, {2.5f, -1.25f}, true},
        {"lower cost replaces", {1, 1}, 1e6f, {2.5f, -1.25f}, true},
        {"higher cost is refused", {1, 1}, 0.f, {2.5f, -1.25f}, false},
        {"first candidate replaces the invalid vector", {kInf, kInf}, FLT_MAX, {0.5f, 0.5f}, true},
        {"outside target replaces an FLT_MAX error", {1, 1}, FLT_MAX, {100.f, 0.f}, true},
        {"outside target never replaces a finite error", {1, 1}, 1e30f, {100.f, 0.f}, false},
        {"NaN row target costs FLT_MAX", {1, 1}, FLT_MAX, {0.f, kNaN}, true},
        {"stored NaN error keeps its vector", {1, 1}, kNaN, {0.f, 0.f}, false},
        {"stored NaN error refuses an outside target", {1, 1}, kNaN, {100.f, 0.f}, false},
    };
    for (int method : {FlowMapProcessor::L2, FlowMapProcessor::CENSUS, FlowMapProcessor::NCC})
        for (const NoticeCase& c : cases) {
            FlowMapProcessor processor = makeProcessor(img1, img2, 2, 1, method);
            const float cost = processor.compare(x, y, (float)x + c.candidate[0], (float)y + c.candidate[1]);
            const float storedError = c.storedError == ownCost ? cost : c.storedError;
            processor._flows[0](y, x) = c.stored;
            processor._errors[0](y, x) = storedError;
            int px = x, py = y;
            EXPECT_EQ(processor.noticeFlow(px, py, c.candidate), c.accepted) << c.name;
            const cv::Vec2f flow = processor._flows[0](y, x);
            const float error = processor._errors[0](y, x);
            if (c.accepted) {
                EXPECT_TRUE(sameBits(flow[0], c.candidate[0]) && sameBits(flow[1], c.candidate[1])) << c.name;
                EXPECT_TRUE(sameBits(error, cost)) << c.name;
            } else {
                EXPECT_TRUE(sameBits(flow[0], c.stored[0]) && sameBits(flow[1], c.stored[1])) << c.name;
                EXPECT_TRUE(sameBits(error, storedError)) << c.name;
            }
            EXPECT_EQ(px, x);
            EXPECT_EQ(py, y);
        }
}

// A candidate equal to the stored vector is not scored: the stored error,
// which is no cost of that vector, stays, and so does the rest of the map.
TEST(FlowMapProcessorNoticeFlow, CandidateEqualToTheStoredVectorIsNotScored)
{
    const cv::Mat img = makeImage(10, 10, 3, Content::Uniform, 62);
    FlowMapProcessor processor = makeProcessor(img, img.clone(), 1, 1, FlowMapProcessor::CENSUS);
    processor._flows[0](4, 3) = cv::Vec2f(0, 0);
    processor._errors[0](4, 3) = 77.f;
    const cv::Mat2f flowBefore = processor._flows[0].clone();
    const cv::Mat1f errorBefore = processor._errors[0].clone();
    int x = 3, y = 4;
    EXPECT_FALSE(processor.noticeFlow(x, y, cv::Vec2f(0, 0)));
    EXPECT_EQ(cv::norm(processor._errors[0], errorBefore, cv::NORM_INF), 0);
    EXPECT_EQ(std::memcmp(processor._flows[0].data, flowBefore.data, flowBefore.total() * 8), 0);
    // -0 equals 0; a candidate that differs at all is scored (cost 0) and taken.
    EXPECT_FALSE(processor.noticeFlow(x, y, cv::Vec2f(-0.f, 0)));
    EXPECT_TRUE(processor.noticeFlow(x, y, cv::Vec2f(1e-30f, 0)));
    EXPECT_EQ(processor._errors[0](4, 3), 0.f);
}

TEST(FlowMapProcessorNoticeFlow, WritesOptionZeroOnlyAndThatPixelOnly)
{
    const cv::Mat img = makeImage(9, 11, 1, Content::Uniform, 63);
    FlowMapProcessor processor = makeProcessor(img, img.clone(), 1, 1, FlowMapProcessor::L2, 2);
    processor.connectBaseTo(1, false);
    int x = 7, y = 2;
    ASSERT_TRUE(processor.noticeFlow(x, y, cv::Vec2f(0, 0)));
    EXPECT_EQ(processor._errors[0](2, 7), 0.f);
    EXPECT_EQ(processor._flows[0](2, 7), cv::Vec2f(0, 0));
    EXPECT_EQ(cv::countNonZero(processor._errors[0] != FLT_MAX), 1);
    EXPECT_EQ(cv::countNonZero(processor._errors[1] != FLT_MAX), 0);
    EXPECT_EQ(processor._flow(2, 7)[0], kInf);
}

// ---------------------------------------------------------------------------
// Construction and the working maps.

bool allInvalid(const cv::Mat2f& flow)
{
    for (auto v : flow)
        if (!(v[0] == kInf && v[1] == kInf))
            return false;
    return true;
}

bool allFltMax(const cv::Mat1f& error)
{
    return cv::countNonZero(error != FLT_MAX) == 0;
}

bool sharesBuffer(const cv::Mat& a, const cv::Mat& b)
{
    return a.data == b.data;
}

TEST(FlowMapProcessorConstructor, MakesOptionsPaddedImagesAndTiedWorkingMaps)
{
    const cv::Mat img1 = makeImage(7, 9, 3, Content::Uniform, 70);
    const cv::Mat img2 = makeImage(7, 9, 3, Content::Uniform, 71);
    FlowMapProcessor processor(img1, img2, 3, 4, FlowMapProcessor::NCC);
    EXPECT_TRUE(sharesBuffer(processor._img1, img1));
    EXPECT_TRUE(sharesBuffer(processor._img2, img2));
    EXPECT_EQ(processor._radius, 4);
    EXPECT_EQ(processor._patch_size, 9);
    EXPECT_EQ(processor._options, 3);
    EXPECT_EQ(processor._matching_method, FlowMapProcessor::NCC);
    EXPECT_EQ(processor._matching_options, 0);
    EXPECT_EQ(processor._channels, 3);
    ASSERT_EQ(processor._flows.size(), 3u);
    ASSERT_EQ(processor._errors.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(processor._flows[i].size(), img1.size());
        EXPECT_EQ(processor._errors[i].size(), img1.size());
        EXPECT_TRUE(allInvalid(processor._flows[i]));
        EXPECT_TRUE(allFltMax(processor._errors[i]));
    }
    EXPECT_TRUE(sharesBuffer(processor._flow, processor._flows[0]));
    EXPECT_TRUE(sharesBuffer(processor._error, processor._errors[0]));
    // Padded pixel (r, c) holds image pixel (r - 4, c - 4), clamped: 4 rows
    // and columns above and left, 5 below and right.
    const std::pair<cv::Mat, cv::Mat> paddedAndImage[] = {{processor._padded1, img1},
                                                          {processor._padded2, img2}};
    for (const auto& [padded, image] : paddedAndImage) {
        ASSERT_EQ(padded.rows, 7 + 9);
        ASSERT_EQ(padded.cols, 9 + 9);
        ASSERT_EQ(padded.type(), CV_32FC3);
        EXPECT_FALSE(sharesBuffer(padded, image));
        for (int r = 0; r < padded.rows; ++r)
            for (int c = 0; c < padded.cols; ++c)
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(padded.ptr<float>(r)[c * 3 + ch], pixel(image, r - 4, c - 4, ch))
                        << r << ", " << c;
    }
}

class WorkingMaps : public ::testing::Test {
protected:
    WorkingMaps() : processor(makeProcessor(makeImage(6, 8, 3, Content::Uniform, 80),
                                            makeImage(6, 8, 3, Content::Uniform, 81), 2, 1,
                                            FlowMapProcessor::CENSUS, 2))
    {
        processor._flows[0].setTo(cv::Scalar(0.5, -0.5));
        processor._errors[0].setTo(cv::Scalar(1000));
        processor._flows[1].setTo(cv::Scalar(1, 1));
        processor._errors[1].setTo(cv::Scalar(2000));
    }
    // Offers the zero vector to pixel (2, 1); no census cost of radius 2 on
    // three channels reaches 1000.
    void acceptOne()
    {
        int x = 2, y = 1;
        ASSERT_TRUE(processor.noticeFlow(x, y, cv::Vec2f(0, 0)));
    }
    FlowMapProcessor processor;
};

TEST_F(WorkingMaps, TiedMapsShareTheOptionsBuffers)
{
    processor.connectBaseTo(1, false);
    EXPECT_TRUE(sharesBuffer(processor._flow, processor._flows[1]));
    EXPECT_TRUE(sharesBuffer(processor._error, processor._errors[1]));
    processor.connectBaseTo(0, false);
    acceptOne();
    EXPECT_EQ(processor._flow(1, 2), cv::Vec2f(0, 0));
    EXPECT_EQ(processor._error(1, 2), processor._errors[0](1, 2));
}

TEST_F(WorkingMaps, CopiedMapsAreEqualButOwnTheirBuffers)
{
    processor.connectBaseTo(1, true);
    EXPECT_FALSE(sharesBuffer(processor._flow, processor._flows[1]));
    EXPECT_FALSE(sharesBuffer(processor._error, processor._errors[1]));
    EXPECT_EQ(cv::norm(processor._flow, processor._flows[1], cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(processor._error, processor._errors[1], cv::NORM_INF), 0);
    processor.connectBaseTo(0, true);
    acceptOne();
    EXPECT_EQ(processor._flow(1, 2), cv::Vec2f(0.5f, -0.5f));
    EXPECT_EQ(processor._error(1, 2), 1000.f);
}

TEST_F(WorkingMaps, IndicesOutsideTheOptionsDetachWithFreshMaps)
{
    const std::pair<int, bool> detaching[] = {{-1, true}, {-1, false}, {2, false}, {2, true}, {99, false}};
    for (const auto& [index, copy] : detaching) {
        processor.connectBaseTo(0, false);
        processor.connectBaseTo(index, copy);
        EXPECT_FALSE(sharesBuffer(processor._flow, processor._flows[0])) << index;
        EXPECT_FALSE(sharesBuffer(processor._flow, processor._flows[1])) << index;
        EXPECT_EQ(processor._flow.size(), cv::Size(8, 6));
        EXPECT_EQ(processor._error.size(), cv::Size(8, 6));
        EXPECT_TRUE(allInvalid(processor._flow)) << index;
        EXPECT_TRUE(allFltMax(processor._error)) << index;
        EXPECT_EQ(cv::countNonZero(processor._errors[0] != 1000.f), 0);
        EXPECT_EQ(cv::countNonZero(processor._errors[1] != 2000.f), 0);
    }
    acceptOne();
    EXPECT_TRUE(allInvalid(processor._flow));
}

TEST_F(WorkingMaps, AssigningAnOptionMapMovesThemOnlyAtTheNextConnect)
{
    const cv::Mat2f old = processor._flows[0];
    const cv::Mat2f next(6, 8, cv::Vec2f(2, 2));
    processor._flows[0] = next;
    EXPECT_TRUE(sharesBuffer(processor._flow, old));
    processor.connectBaseTo(0, false);
    EXPECT_TRUE(sharesBuffer(processor._flow, next));
}

// ---------------------------------------------------------------------------
// recalculateError.

cv::Mat1f recalculatedWith(FlowMapProcessor& processor, int threads)
{
    omp_set_num_threads(threads);
    processor._errors[0].setTo(cv::Scalar(-1));
    processor.recalculateError(0);
    return processor._errors[0].clone();
}

TEST(FlowMapProcessorRecalculateError, EqualsTheSerialResultWithAnyThreadCount)
{
    const support::ThreadCountGuard restore;
    // 5 rows: most team sizes below have threads without rows.
    for (const cv::Size& size : {cv::Size(31, 29), cv::Size(40, 5)}) {
        const cv::Mat img1 = makeImage(size.height, size.width, 3, Content::Uniform, 90);
        const cv::Mat img2 = makeImage(size.height, size.width, 3, Content::Uniform, 91);
        FlowMapProcessor processor = makeProcessor(img1, img2, 3, 1, FlowMapProcessor::CENSUS);
        cv::randu(processor._flows[0], -4, 4);
        processor._flows[0](0, 0) = cv::Vec2f(kInf, kInf);
        const cv::Mat1f serial = recalculatedWith(processor, 1);
        for (int y = 0; y < serial.rows; ++y)
            for (int x = 0; x < serial.cols; ++x) {
                const cv::Vec2f f = processor._flows[0](y, x);
                ASSERT_TRUE(sameBits(serial(y, x), processor.compare(x, y, (float)x + f[0], (float)y + f[1])));
            }
        for (int threads : {2, 3, 4, 7, 15, 16, 64}) {
            const cv::Mat1f parallel = recalculatedWith(processor, threads);
            EXPECT_EQ(std::memcmp(serial.data, parallel.data, serial.total() * sizeof(float)), 0)
                << threads << " threads, " << size;
        }
    }
}

TEST(FlowMapProcessorRecalculateError, InvalidFlowGivesFltMaxAndZeroFlowTheSamePositionCost)
{
    const cv::Mat img1 = makeImage(8, 9, 3, Content::Uniform, 92);
    const cv::Mat img2 = makeImage(8, 9, 3, Content::Uniform, 93);
    FlowMapProcessor processor = makeProcessor(img1, img2, 2, 1, FlowMapProcessor::L2);
    processor._errors[0].setTo(cv::Scalar(0));
    processor.recalculateError(0);
    EXPECT_TRUE(allFltMax(processor._errors[0]));
    processor._flows[0].setTo(cv::Scalar(0, 0));
    processor.recalculateError(0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x)
            ASSERT_TRUE(sameBits(processor._errors[0](y, x),
                                 referenceCost(img1, img2, 2, 1, FlowMapProcessor::L2, x, y, (float)x, (float)y)));
}

// A negative index works on the working maps, here detached ones.
TEST(FlowMapProcessorRecalculateError, NegativeIndexRecalculatesTheWorkingMaps)
{
    const cv::Mat img = makeImage(8, 9, 1, Content::Uniform, 94);
    FlowMapProcessor processor = makeProcessor(img, img.clone(), 1, 1, FlowMapProcessor::CENSUS);
    processor.connectBaseTo(-1, false);
    processor._flow.setTo(cv::Scalar(0, 0));
    processor.recalculateError(-1);
    EXPECT_EQ(cv::countNonZero(processor._error), 0);
    EXPECT_TRUE(allFltMax(processor._errors[0]));
}

// ---------------------------------------------------------------------------
// How the process ends, seen from outside by running the probe program.

TEST(FlowMapProcessorProcess, ValidImagesRunToTheEnd)
{
    const support::ProgramRun run = runProbe(FLOWMAPPROCESSOR_PROBE, "valid");
    EXPECT_TRUE(run.exitedWith(0)) << run.status << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(FlowMapProcessorProcess, EmptyImageEndsTheProcessWithMessageAndStatusOne)
{
    for (const char* scenario : {"empty-first", "empty-second", "zero-rows-second"}) {
        const support::ProgramRun run = runProbe(FLOWMAPPROCESSOR_PROBE, scenario);
        EXPECT_TRUE(run.exitedWith(1)) << scenario << " status " << run.status;
        EXPECT_EQ(run.out, "At least one input image is invalid/empty ... exiting\n") << scenario;
        EXPECT_EQ(run.err, "") << scenario;
    }
}

struct AssertionCase {
    const char* scenario;
    const char* expression;
};

TEST(FlowMapProcessorProcess, BrokenPreconditionsAbortWithTheAssertionText)
{
    const AssertionCase cases[] = {
        {"options-zero", "_options >0"},
        {"options-negative", "_options >0"},
        // The option count is checked before the images are looked at.
        {"options-zero-empty", "_options >0"},
        {"nan-x2", "!isnan ( x2 )"},
        {"wrong-method", "0 && \"Wrong matching method\""},
        {"step-zero", "_matching_options"},
    };
    for (const AssertionCase& c : cases) {
        const support::ProgramRun run = runProbe(FLOWMAPPROCESSOR_PROBE, c.scenario);
        EXPECT_TRUE(run.aborted()) << c.scenario << " status " << run.status;
        EXPECT_NE(run.err.find(std::string("Assertion `") + c.expression + "' failed"), std::string::npos)
            << c.scenario << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.scenario;
    }
}

}  // namespace
