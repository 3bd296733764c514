// Tests of KD_Patchmatch: the patch descriptor's worked examples, the
// constructor's padded descriptor images, the kd-tree initialisation, the
// propagation sweep against a plain sequential sweep, the sweep schedule and
// its random searches, the random-search lattice, a whole scale level on a
// shifted textured pair, and (through a helper program) the generator's
// first results and the assertion reports of broken preconditions.
#include "KD_Patchmatch.h"
#include "support/bits.h"
#include "support/pairs.h"
#include "support/process.h"
#include "support/threads.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

const float kInf = std::numeric_limits<float>::infinity();

using support::runProbe;
using support::sameBits;
using textured::texture;
using Threads = support::ThreadCountGuard;

int allThreads()
{
    return omp_get_num_procs();
}

cv::Mat constant(int rows, int cols)
{
    return cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
}

// A matcher of one scale level as the pipeline makes it: matching radius
// r x step, the images as their own descriptor images, census sampled
// every step pixels.
std::unique_ptr<KD_Patchmatch> level(cv::Mat img1, cv::Mat img2, int step, int r)
{
    auto m = std::make_unique<KD_Patchmatch>(img1, img2, 1, r * step, img1, img2,
                                             step >= 2 ? 8 : 4, r);
    m->_matching_method = FlowMapProcessor::CENSUS;
    m->_matching_options = step;
    return m;
}

bool onGrid(int y, int x, int step)
{
    return y % step == 0 && x % step == 0;
}

// Grid points with random vectors of up to `reach` pixels, one in eight of
// them invalid; errors recomputed. Off-grid pixels stay invalid.
void randomFlows(KD_Patchmatch& m, int step, float reach, unsigned seed)
{
    cv::RNG rng(seed);
    cv::Mat2f& flow = m._flows[0];
    for (int y = 0; y < flow.rows; y += step)
        for (int x = 0; x < flow.cols; x += step)
            flow(y, x) = rng.uniform(0, 8) == 0
                             ? cv::Vec2f(kInf, kInf)
                             : cv::Vec2f(rng.uniform(-reach, reach), rng.uniform(-reach, reach));
    m.recalculateError(0);
}

// ---------------------------------------------------------------------------
// Patch descriptor

enum Pattern { kConstant, kColumnRamp, kRowRamp, kCornerBlock };

// Image value of a pattern at (row, col), before the channel factor.
float patternValue(Pattern pattern, int row, int col, int radius)
{
    switch (pattern) {
    case kConstant: return 1;
    case kColumnRamp: return (float)col;
    case kRowRamp: return (float)row;
    case kCornerBlock: return row <= radius && col <= radius ? 1.0f : (float)((7 * row + 3 * col) % 11);
    }
    return 0;
}

// Channel ch holds (ch + 1) x the pattern, so every coefficient of channel
// ch is (ch + 1) x that of the pattern.
cv::Mat patternImage(Pattern pattern, int rows, int cols, int radius)
{
    cv::Mat image(rows, cols, CV_32FC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const float v = patternValue(pattern, y, x, radius);
            image.at<cv::Vec3f>(y, x) = cv::Vec3f(v, 2 * v, 3 * v);
        }
    return image;
}

TEST(KD_PatchmatchDescriptor, WorkedExamples)
{
    struct Case {
        const char* name;
        int radius;
        Pattern pattern;
        int rows, cols, y, x;
        float w[9];  // W(0,0), W(0,1), W(0,2), W(1,0), ..., W(2,2)
    };
    const Case cases[] = {
        {"radius 6 constant", 6, kConstant, 13, 13, 6, 6, {169, 13, 13, 13, 1, 1, 13, 1, 1}},
        {"radius 6 column ramp", 6, kColumnRamp, 13, 13, 6, 6,
         {1014, -468, 0, 78, -36, 0, 78, -36, 0}},
        {"radius 6 row ramp", 6, kRowRamp, 13, 13, 6, 6, {1014, 78, 78, -468, -36, -36, 0, 0, 0}},
        {"radius 5 constant", 5, kConstant, 15, 20, 3, 9, {121, 11, -11, 11, 1, -1, -11, -1, 1}},
        // Bins of 1, 1, 1 and 0 rows: bin row 3 and bin column 3 stay empty.
        {"radius 1 constant", 1, kConstant, 5, 5, 2, 1, {9, 3, -3, 3, 1, -1, -3, -1, 1}},
        // A single pixel lands in bin (0, 0): every coefficient is its value.
        {"radius 0", 0, kConstant, 3, 4, 1, 2, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        // The corner pixel's patch is the replicated top-left 7 x 7 block.
        {"radius 6 corner", 6, kCornerBlock, 20, 20, 0, 0, {169, 13, 13, 13, 1, 1, 13, 1, 1}},
    };
    for (const Case& c : cases) {
        const cv::Mat image = patternImage(c.pattern, c.rows, c.cols, c.radius);
        KD_Patchmatch m(constant(c.rows, c.cols), constant(c.rows, c.cols), 1, 1, image, image, 4,
                        c.radius);
        const element<27> e = m.calcElement(c.y, c.x, m._toKDPadded);
        EXPECT_EQ(e.x, c.x) << c.name;
        EXPECT_EQ(e.y, c.y) << c.name;
        for (int k = 0; k < 9; ++k)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(e.data[3 * k + ch], (float)(ch + 1) * c.w[k])
                    << c.name << ": W(" << k / 3 << "," << k % 3 << ") channel " << ch;
    }
}

TEST(KD_PatchmatchConstructor, PadsTheDescriptorImagesByTheDescriptorRadius)
{
    const cv::Mat img = texture(9, 11, 1);
    const cv::Mat from = texture(9, 11, 2), to = texture(9, 11, 3);
    {
        KD_Patchmatch m(img, img, 1, 2, from, to, 8, 3);
        EXPECT_EQ(m._kdPatchRadius, 3);
        EXPECT_EQ(m._fromKD.data, from.data);
        EXPECT_EQ(m._toKD.data, to.data);
        EXPECT_EQ(m._fromKDPadded.size(), cv::Size(17, 15));
        EXPECT_EQ(m._toKDPadded.size(), cv::Size(17, 15));
        // Replicated border: padded (3, 3) is image (0, 0), and so is (0, 0).
        EXPECT_EQ(m._toKDPadded.at<cv::Vec3f>(0, 0), to.at<cv::Vec3f>(0, 0));
        EXPECT_EQ(m._toKDPadded.at<cv::Vec3f>(3 + 8, 3 + 10), to.at<cv::Vec3f>(8, 10));
        EXPECT_EQ(m._propagationCount, 0);
        EXPECT_FALSE(m._treeBuilt);
        EXPECT_EQ(m._kdLeafSize, 8);
        EXPECT_TRUE(m._kdTree.elementData.empty());
        EXPECT_EQ(m._kdTree.maxLeafSize, 8);
    }
    {
        KD_Patchmatch m(img, img, 1, 12, from, to, 4, -1);
        EXPECT_EQ(m._kdPatchRadius, 12);
        EXPECT_EQ(m._fromKDPadded.size(), cv::Size(35, 33));
    }
    {
        // Without descriptor images the processor's own images serve.
        KD_Patchmatch m(img, from, 1, 2, cv::Mat(), cv::Mat(), 4, -1);
        EXPECT_EQ(m._fromKD.data, img.data);
        EXPECT_EQ(m._toKD.data, from.data);
        EXPECT_EQ(m._fromKDPadded.data, m._padded1.data);
        EXPECT_EQ(m._toKDPadded.data, m._padded2.data);
    }
}

// ---------------------------------------------------------------------------
// Kd-tree initialisation

// Image 2 with no more pixels than a leaf: every grid pixel is offered all
// of them and keeps the best (by a brute-force scan over the four).
TEST(KD_PatchmatchInitialisation, SmallImage2OffersEveryPixel)
{
    const cv::Mat img1 = texture(6, 5, 4), img2 = texture(2, 2, 5);
    KD_Patchmatch m(img1, img2, 1, 1, img1, img2, 4, 1);
    m._matching_method = FlowMapProcessor::CENSUS;
    m._matching_options = 1;
    m.calculateANNFlow(1);
    ASSERT_EQ(m._kdTree.root._l, nullptr);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 5; ++x) {
            float best = FLT_MAX;
            for (int ty = 0; ty < 2; ++ty)
                for (int tx = 0; tx < 2; ++tx)
                    best = std::min(best, m.compare(x, y, (float)tx, (float)ty));
            const cv::Vec2f f = m._flow(y, x);
            EXPECT_EQ(m._error(y, x), best) << "pixel " << x << "," << y;
            EXPECT_EQ(m.compare(x, y, (float)x + f[0], (float)y + f[1]), best);
        }
}

TEST(KD_PatchmatchInitialisation, OnlyGridPixelsGetAVector)
{
    struct Case {
        int rows, cols, step;
    };
    // 10 rows at step 4: grid rows 0, 4, 8. A step beyond both sides: the
    // one pixel (0, 0).
    const Case cases[] = {{10, 7, 4}, {3, 3, 5}, {9, 12, 1}, {11, 13, 3}};
    for (const Case& c : cases) {
        const cv::Mat img1 = texture(c.rows, c.cols, 6), img2 = texture(c.rows, c.cols, 7);
        auto m = level(img1, img2, c.step, 1);
        m->calculateANNFlow(c.step);
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.cols; ++x) {
                const cv::Vec2f f = m->_flow(y, x);
                if (onGrid(y, x, c.step)) {
                    // A leaf member: a whole-pixel displacement into image 2.
                    EXPECT_EQ(f[0], std::round(f[0]));
                    EXPECT_TRUE(x + f[0] >= 0 && x + f[0] < c.cols && y + f[1] >= 0 &&
                                y + f[1] < c.rows)
                        << c.rows << "x" << c.cols << " step " << c.step << " pixel " << x << "," << y;
                } else {
                    EXPECT_EQ(f[0], kInf) << c.rows << "x" << c.cols << " step " << c.step;
                    EXPECT_EQ(m->_error(y, x), FLT_MAX);
                }
            }
    }
}

TEST(KD_PatchmatchInitialisation, MaskAndRepeatedCallsChooseTheTreesDescriptors)
{
    const cv::Mat img1 = texture(12, 10, 8), img2 = texture(12, 10, 9);
    {
        // Only column 3 of image 2 is chosen: every vector ends there.
        KD_Patchmatch m(img1, img2, 1, 1, img1, img2, 4, 1);
        m._matching_method = FlowMapProcessor::CENSUS;
        m._matching_options = 1;
        cv::Mat_<unsigned char> mask(12, 10, (unsigned char)0);
        mask.col(3).setTo(255);
        m.createTree(mask, 4);
        EXPECT_EQ(m._kdTree.elementData.size(), 12u);
        m._treeBuilt = true;
        m.calculateANNFlow(1);
        EXPECT_EQ(m._kdTree.elementData.size(), 12u);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 10; ++x)
                EXPECT_EQ(x + m._flow(y, x)[0], 3.0f) << "pixel " << x << "," << y;
    }
    {
        // A second call appends every pixel once more.
        auto m = level(img1, img2, 1, 1);
        m->calculateANNFlow(1);
        m->calculateANNFlow(1);
        EXPECT_EQ(m->_kdTree.elementData.size(), 240u);
        EXPECT_EQ(m->_kdTree.root._end, 240);
    }
}

// ---------------------------------------------------------------------------
// Propagation sweeps

// The sweep written as a plain sequential pass: the grid rows and columns
// in the sweep's direction, leaving out the first of each (the entry row
// and column, whose points only supply candidates), each point offered its
// left-or-right, then its upper-or-lower predecessor.
void sequentialSweep(KD_Patchmatch& m, int a, int b)
{
    auto gridLine = [](int n, int s) {
        std::vector<int> line;
        for (int i = 0; i < n; i += std::abs(s))
            line.push_back(i);
        if (s < 0)
            std::reverse(line.begin(), line.end());
        return line;
    };
    cv::Mat2f& F = m._flows[0];
    const std::vector<int> rows = gridLine(F.rows, a), cols = gridLine(F.cols, b);
    for (size_t i = 1; i < rows.size(); ++i)
        for (size_t j = 1; j < cols.size(); ++j) {
            int row = rows[i], col = cols[j];
            m.noticeFlow(col, row, F(row, col - b));
            m.noticeFlow(col, row, F(row - a, col));
        }
}

TEST(KD_PatchmatchSweep, EqualsTheSequentialSweepWithAnyThreadCount)
{
    struct Shape {
        int rows, cols, step;
    };
    const Shape shapes[] = {{31, 23, 1}, {10, 13, 4}, {17, 19, 3}, {2, 9, 1}, {9, 2, 1}};
    const int directions[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
    for (const Shape& s : shapes) {
        const cv::Mat img1 = texture(s.rows, s.cols, 10), img2 = texture(s.rows, s.cols, 11);
        for (const auto& d : directions) {
            const int a = d[0] * s.step, b = d[1] * s.step;
            auto reference = level(img1, img2, s.step, 1);
            randomFlows(*reference, s.step, 3.0f, 12);
            const cv::Mat2f start = reference->_flows[0].clone();
            sequentialSweep(*reference, a, b);
            ASSERT_FALSE(sameBits(start, reference->_flows[0]))
                << s.rows << "x" << s.cols << " sweep (" << a << "," << b << ") changes nothing";
            for (int threads : {1, allThreads()}) {
                Threads team(threads);
                auto m = level(img1, img2, s.step, 1);
                randomFlows(*m, s.step, 3.0f, 12);
                m->propagate(a, b, false, 0);
                EXPECT_TRUE(sameBits(m->_flows[0], reference->_flows[0]))
                    << s.rows << "x" << s.cols << " sweep (" << a << "," << b << ") on " << threads
                    << " threads";
                EXPECT_TRUE(sameBits(m->_errors[0], reference->_errors[0]));
            }
        }
    }
}

// On constant images every target inside image 2 costs 0, so the candidate
// offered last wins unless its target lies outside. A 5 x 5 grid of step 4
// has one processed point per sweep.
TEST(KD_PatchmatchSweep, FiveByFiveAtStepFourProcessesOnePoint)
{
    struct Case {
        int a, b;
        int row, col;    // the processed point
        int hRow, hCol;  // its predecessor along the row, offered first
        int vRow, vCol;  // its predecessor along the column, offered last
    };
    const Case cases[] = {
        {4, 4, 4, 4, 4, 0, 0, 4},
        {-4, -4, 0, 0, 0, 4, 4, 0},
        {-4, 4, 0, 4, 0, 0, 4, 4},
        {4, -4, 4, 0, 4, 4, 0, 0},
    };
    for (const Case& c : cases)
        for (bool verticalOutside : {false, true}) {
            KD_Patchmatch m(constant(5, 5), constant(5, 5), 1, 1, cv::Mat(), cv::Mat(), 4, -1);
            m._matching_method = FlowMapProcessor::CENSUS;
            m._matching_options = 1;
            const cv::Vec2f vectors[4] = {{0.1f, 0.05f}, {0.2f, 0.1f}, {0.3f, 0.15f}, {0.4f, 0.2f}};
            for (int k = 0; k < 4; ++k)
                m._flows[0](4 * (k / 2), 4 * (k % 2)) = vectors[k];
            if (verticalOutside)
                m._flows[0](c.vRow, c.vCol) = cv::Vec2f(-10, -10);
            m.recalculateError(0);
            const cv::Mat2f before = m._flows[0].clone();
            m.propagate(c.a, c.b, false, 0);
            cv::Mat2f expected = before.clone();
            expected(c.row, c.col) = verticalOutside ? before(c.hRow, c.hCol) : before(c.vRow, c.vCol);
            EXPECT_TRUE(sameBits(m._flows[0], expected))
                << "sweep (" << c.a << "," << c.b << "), vertical outside " << verticalOutside;
        }
}

// The generator's state (its low 31 bits) right after its next draw,
// recovered from four draws. Each draw shows bits 16 to 30 of the new state,
// and bit 31 never reaches the lower bits, so the low 31 bits follow the
// same recurrence on their own: 2^16 candidates remain after the first
// draw, and the next three single one out.
uint32_t lcg31(uint32_t s)
{
    return (s * 214013u + 2531011u) & 0x7FFFFFFFu;
}

uint32_t nextState()
{
    int r[4];
    for (int& v : r)
        v = fastrand();
    for (uint32_t low = 0; low < 65536; ++low) {
        uint32_t s = (uint32_t)r[0] << 16 | low;
        const uint32_t first = s;
        bool match = true;
        for (int i = 1; i < 4 && match; ++i) {
            s = lcg31(s);
            match = (int)(s >> 16) == r[i];
        }
        if (match)
            return first;
    }
    ADD_FAILURE() << "no generator state explains the draws";
    return 0;
}

// Number of fastrand calls made by `action`.
long drawsDuring(const std::function<void()>& action)
{
    const uint32_t before = nextState();
    action();
    const uint32_t after = nextState();
    long steps = 0;
    for (uint32_t s = before; s != after && steps < 100000000; s = lcg31(s))
        ++steps;
    return steps - 4;  // the three further draws of the first probe, one of the second
}

TEST(KD_PatchmatchSchedule, SweepsCycleThroughTheFourDirections)
{
    const int step = 2;
    const cv::Mat img1 = texture(14, 17, 13), img2 = texture(14, 17, 14);
    auto scheduled = level(img1, img2, step, 1);
    auto manual = level(img1, img2, step, 1);
    randomFlows(*scheduled, step, 3.0f, 15);
    randomFlows(*manual, step, 3.0f, 15);

    scheduled->autoPropagate(4, false, 0, 0.0f, step);
    const int directions[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
    for (const auto& d : directions)
        manual->propagate(d[0] * step, d[1] * step, false, 0);
    EXPECT_TRUE(sameBits(scheduled->_flows[0], manual->_flows[0]));
    EXPECT_EQ(scheduled->_propagationCount, 4);

    // A second call goes on with the cycle, which starts again.
    scheduled->autoPropagate(1, false, 0, 0.0f, step);
    manual->propagate(step, step, false, 0);
    EXPECT_TRUE(sameBits(scheduled->_flows[0], manual->_flows[0]));
    EXPECT_EQ(scheduled->_propagationCount, 5);
}

// Random searches run between the sweeps only, two draws per grid point.
TEST(KD_PatchmatchSchedule, RandomSearchRunsBetweenSweeps)
{
    Threads team(1);
    const int step = 2;
    const cv::Mat img1 = texture(13, 16, 16), img2 = texture(13, 16, 17);
    const long gridPoints = 7 * 8;
    struct Case {
        int iterations, lastOption;
        float radius;
        long draws;
        int countAfter;
        bool changesFlow;
    };
    const Case cases[] = {
        {4, 0, 1.0f, 3 * 2 * gridPoints, 4, true},
        {1, 0, 1.0f, 0, 1, true},
        {3, 0, 0.0f, 0, 3, true},
        {3, -1, 1.0f, 0, 3, false},  // nothing swept, yet the count grows
        {0, 0, 1.0f, 0, 0, false},
        {-2, 0, 1.0f, 0, 0, false},
    };
    for (const Case& c : cases) {
        auto m = level(img1, img2, step, 1);
        randomFlows(*m, step, 3.0f, 18);
        const cv::Mat2f before = m->_flows[0].clone();
        const long draws =
            drawsDuring([&] { m->autoPropagate(c.iterations, false, c.lastOption, c.radius, step); });
        EXPECT_EQ(draws, c.draws) << c.iterations << " iterations, radius " << c.radius;
        EXPECT_EQ(m->_propagationCount, c.countAfter) << c.iterations << " iterations";
        EXPECT_EQ(!sameBits(before, m->_flows[0]), c.changesFlow) << c.iterations << " iterations";
    }
}

// ---------------------------------------------------------------------------
// Random search

// On constant images every candidate inside image 2 is accepted, so the
// new vector minus the old one is the offset drawn: on the lattice
// -radius + k x 0.02, k in [0, m).
TEST(KD_PatchmatchRandomSearch, OffsetsLieOnTheLattice)
{
    Threads team(1);
    struct Case {
        float radius;
        int m;
    };
    const Case cases[] = {{0.005f, 1}, {1.0f, 101}, {8.0f, 801}};
    const int size = 30, step = 3, centre = 15;
    for (const Case& c : cases) {
        KD_Patchmatch m(constant(size, size), constant(size, size), 1, 1, cv::Mat(), cv::Mat(), 4,
                        -1);
        m._matching_method = FlowMapProcessor::CENSUS;
        m._matching_options = 1;
        // Vectors towards the centre keep every candidate inside; some grid
        // points hold the invalid vector, and off-grid pixels hold vectors
        // of their own.
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                m._flows[0](y, x) = (y + x) % 7 == 0 ? cv::Vec2f(kInf, kInf)
                                                      : cv::Vec2f(0.7f * (float)(centre - x) + 0.01f,
                                                                  0.7f * (float)(centre - y));
        m.recalculateError(0);
        const cv::Mat2f before = m._flows[0].clone();
        m.randomMove(c.radius, 0, step);
        int kMin = c.m, kMax = -1;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const cv::Vec2f old = before(y, x), now = m._flows[0](y, x);
                if (!onGrid(y, x, step) || old[0] == kInf) {
                    EXPECT_TRUE(sameBits(cv::Mat2f(1, 1, old), cv::Mat2f(1, 1, now)))
                        << "pixel " << x << "," << y;
                    continue;
                }
                if (c.m == 1) {
                    EXPECT_EQ(now, cv::Vec2f(-0.005f + old[0], -0.005f + old[1]));
                    continue;
                }
                for (int axis = 0; axis < 2; ++axis) {
                    const float k = (now[axis] - old[axis] + c.radius) / 0.02f;
                    EXPECT_NEAR(k, std::round(k), 1e-2) << "radius " << c.radius;
                    kMin = std::min(kMin, (int)std::round(k));
                    kMax = std::max(kMax, (int)std::round(k));
                }
            }
        if (c.m > 1) {
            EXPECT_GE(kMin, 0) << "radius " << c.radius;
            EXPECT_LE(kMax, c.m - 1) << "radius " << c.radius;
            EXPECT_GT(kMax - kMin, c.m / 2) << "radius " << c.radius << ": offsets hardly spread";
        }
    }
}

// ---------------------------------------------------------------------------
// One scale level

TEST(KD_PatchmatchLevel, RecoversAKnownShift)
{
    const textured::ShiftedPair pair = textured::shiftedPair(72, 96, 3, -2, 19);
    const int r = 4;
    for (int step : {4, 1}) {
        auto m = level(pair.img1, pair.img2, step, r);
        m->calculateANNFlow(step);
        m->autoPropagate(4, false, 0, (float)step, step);
        const cv::Mat2f flow = m->_flow;
        // Interior grid pixels: whose patch and target lie inside both images.
        const int margin = r * step + 3;
        int grid = 0, found = 0;
        for (int y = margin; y < flow.rows - margin; ++y)
            for (int x = margin; x < flow.cols - margin; ++x) {
                if (!onGrid(y, x, step))
                    continue;
                ++grid;
                const cv::Vec2f f = flow(y, x);
                found += std::abs(f[0] - pair.dx) < 0.5f && std::abs(f[1] - pair.dy) < 0.5f;
            }
        ASSERT_GT(grid, 50);
        EXPECT_GE(found, grid * 95 / 100) << "step " << step << ": " << found << " of " << grid;
    }
}

// Through a whole level, with all threads: off-grid pixels keep the
// invalid vector and FLT_MAX, and every grid pixel's stored error is the
// cost of its stored vector.
TEST(KD_PatchmatchLevel, TouchesOnlyGridPixelsAndKeepsErrorsTrue)
{
    Threads team(allThreads());
    const textured::ShiftedPair pair = textured::shiftedPair(45, 51, -2, 1, 19);
    const int step = 4;
    auto m = level(pair.img1, pair.img2, step, 2);
    m->calculateANNFlow(step);
    m->autoPropagate(4, false, 0, (float)step, step);
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 51; ++x) {
            const cv::Vec2f f = m->_flow(y, x);
            if (!onGrid(y, x, step)) {
                EXPECT_TRUE(f[0] == kInf && f[1] == kInf) << "pixel " << x << "," << y;
                EXPECT_EQ(m->_error(y, x), FLT_MAX) << "pixel " << x << "," << y;
            } else {
                EXPECT_EQ(m->_error(y, x), m->compare(x, y, (float)x + f[0], (float)y + f[1]))
                    << "pixel " << x << "," << y;
            }
        }
}

// ---------------------------------------------------------------------------
// What only a fresh process shows, seen from outside through the probe.

TEST(KD_PatchmatchProcess, GeneratorStartsFromItsFixedSeed)
{
    const support::ProgramRun run = runProbe(KD_PATCHMATCH_PROBE, "fastrand");
    EXPECT_TRUE(run.exitedWith(0)) << run.status << run.err;
    EXPECT_EQ(run.out, "5775 31097 4152\n");
}

TEST(KD_PatchmatchProcess, ImagesOf32767PixelsASideAreAccepted)
{
    const support::ProgramRun run = runProbe(KD_PATCHMATCH_PROBE, "largest-image");
    EXPECT_TRUE(run.exitedWith(0)) << run.status << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(KD_PatchmatchProcess, BrokenPreconditionsAbortWithTheAssertionText)
{
    struct Case {
        const char* scenario;
        const char* report;
    };
    const Case cases[] = {
        {"fromKD-without-toKD",
         "KD_Patchmatch::KD_Patchmatch(cv::Mat, cv::Mat, int, int, cv::Mat, cv::Mat, int, int): "
         "Assertion `toKD.empty()' failed"},
        {"too-many-columns", "images over 32767 pixels a side do not fit descriptors"},
        {"too-many-rows", "images over 32767 pixels a side do not fit descriptors"},
        {"four-channel-descriptors", "descriptor images need three float channels"},
        {"mask-choosing-nothing", "a kd-tree node needs at least one descriptor"},
        {"one-grid-row", "a propagation sweep needs at least two grid rows and two grid columns"},
        {"one-grid-column", "a propagation sweep needs at least two grid rows and two grid columns"},
        {"negative-count",
         "void KD_Patchmatch::autoPropagate(int, bool, int, float, int): Assertion `0' failed"},
    };
    for (const Case& c : cases) {
        const support::ProgramRun run = runProbe(KD_PATCHMATCH_PROBE, c.scenario);
        EXPECT_TRUE(run.aborted()) << c.scenario << " status " << run.status;
        EXPECT_NE(run.err.find(c.report), std::string::npos) << c.scenario << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.scenario;
    }
}

}  // namespace
