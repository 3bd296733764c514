// The region filter: seeds, similarity, region size, the depth limit, and
// maps large enough that a recursive flood fill would exhaust the stack.
#include "support/bits.h"
#include "tiny_nimbrel.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using support::isInvalid;

void filter(cv::Mat2f flow, cv::Mat2f ref, float minSize, float maxDiff)
{
    tinyNimbrel().regionFilter(flow, ref, minSize, maxDiff);
}

// A map and its reference: equal where the vector is valid; where it is
// invalid the reference holds the removed vector.
struct Maps {
    cv::Mat2f flow, ref;

    Maps(int rows, int cols, cv::Vec2f v) : flow(rows, cols, v), ref(rows, cols, v) {}
    void set(int y, int x, cv::Vec2f v) { flow(y, x) = ref(y, x) = v; }
    void remove(int y, int x, cv::Vec2f removed)
    {
        flow(y, x) = cv::Vec2f(kInf, kInf);
        ref(y, x) = removed;
    }
    int invalidCount() const
    {
        int n = 0;
        for (int y = 0; y < flow.rows; ++y)
            for (int x = 0; x < flow.cols; ++x)
                n += isInvalid(flow(y, x));
        return n;
    }
};

// A region of n pixels of (10, 10), row by row in a 10-wide block from
// (1, 1), on a background of (0, 0), below a removed pixel whose vector was
// that of the region.
TEST(RegionFilter, RegionsSmallerThanMinSizeAreErased)
{
    struct Case {
        int size;
        float minSize;
        bool erased;
    } cases[] = {{49, 50, true}, {50, 50, false}, {1, 2, true}, {1, 1, false},
                 {5, 0.5f, false}, {5, -1, false}, {12, 12.5f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " pixels, minSize " + std::to_string(c.minSize));
        Maps maps(12, 12, cv::Vec2f(0, 0));
        maps.remove(0, 1, cv::Vec2f(10, 10));
        for (int i = 0; i < c.size; ++i)
            maps.set(1 + i / 10, 1 + i % 10, cv::Vec2f(10, 10));
        filter(maps.flow, maps.ref, c.minSize, 3.0f);
        EXPECT_EQ(maps.invalidCount(), 1 + (c.erased ? c.size : 0));
        EXPECT_EQ(isInvalid(maps.flow(1, 1)), c.erased);
        EXPECT_FALSE(isInvalid(maps.flow(11, 11))) << "the background has no seed";
    }
}

// A row [removed, seed, candidate, far, far] with minSize 2: the seed
// survives exactly when the candidate joins its region.
TEST(RegionFilter, SimilarityLimitIsASquaredDistanceOfThree)
{
    const float root3 = std::sqrt(3.0f);
    ASSERT_EQ(root3 * root3, 3.0f) << "the boundary case needs an exact square";
    const float above = std::nextafter(root3, 10.0f);
    ASSERT_GT(above * above, 3.0f);
    struct Case {
        const char* name;
        cv::Vec2f candidate;
        bool joins;
    } cases[] = {
        {"squared distance exactly 3 in u", {root3, 0}, true},
        {"squared distance exactly 3 in v", {0, -root3}, true},
        {"the next float above", {above, 0}, false},
        {"(1, 1.4)", {1, 1.4f}, true},
        {"(1.3, 1.3)", {1.3f, 1.3f}, false},
        {"a NaN distance", {kNaN, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Maps maps(1, 5, cv::Vec2f(100, 0));
        maps.remove(0, 0, cv::Vec2f(0, 0));
        maps.set(0, 1, cv::Vec2f(0, 0));
        maps.set(0, 2, c.candidate);
        filter(maps.flow, maps.ref, 2.0f, 3.0f);
        EXPECT_EQ(!isInvalid(maps.flow(0, 1)), c.joins);
    }
}

// A pixel p of (0, 0) next to a removed pixel n, minSize 2: p is erased
// exactly when it is a seed.
TEST(RegionFilter, SeedNeedsAClosureRemovedNeighbour)
{
    struct Case {
        const char* name;
        cv::Vec2f removed;  // ref of n
        float maxDiff;
        bool seed;
    } cases[] = {
        {"difference exactly maxDiff in u", {3, 0}, 3, false},
        {"difference exactly maxDiff in v", {0, -3}, 3, false},
        {"(2.9, 2.9)", {2.9f, 2.9f}, 3, true},
        {"(-2.9, 2.9)", {-2.9f, 2.9f}, 3, true},
        {"NaN maxDiff", {0, 0}, kNaN, false},
        {"NaN reference", {kNaN, 0}, 3, false},
        {"maxDiff 0 makes every pixel a seed", {50, 50}, 0, true},
        {"and so does -0", {50, 50}, -0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int side = 0; side < 4; ++side) {  // n left, above, right, below p
            SCOPED_TRACE("side " + std::to_string(side));
            Maps maps(3, 3, cv::Vec2f(100, 100));
            const int ny[4] = {1, 0, 1, 2}, nx[4] = {0, 1, 2, 1};
            maps.set(1, 1, cv::Vec2f(0, 0));
            maps.remove(ny[side], nx[side], c.removed);
            filter(maps.flow, maps.ref, 2.0f, c.maxDiff);
            EXPECT_EQ(isInvalid(maps.flow(1, 1)), c.seed);
        }
    }
}

TEST(RegionFilter, MapsWithoutSeedsOrSmallRegionsStayUnchanged)
{
    struct Case {
        const char* name;
        bool removeOne;
        float minSize;
        float maxDiff;
    } cases[] = {
        {"no invalid vector", false, 50, 3},
        {"minSize 1", true, 1, 3},
        {"minSize 0 with maxDiff 0", true, 0, 0},
        {"NaN maxDiff", true, 50, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Maps maps(8, 9, cv::Vec2f(0, 0));
        cv::RNG rng(3);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 9; ++x)
                maps.set(y, x, cv::Vec2f(rng.uniform(-20.f, 20.f), rng.uniform(-20.f, 20.f)));
        if (c.removeOne)
            maps.remove(4, 4, maps.ref(4, 5));
        const cv::Mat2f before = maps.flow.clone();
        filter(maps.flow, maps.ref, c.minSize, c.maxDiff);
        EXPECT_EQ(cv::norm(maps.flow != before, cv::NORM_L1), 0);
    }
}

// maxDiff 0: every valid pixel not yet taken seeds a region in scan order.
TEST(RegionFilter, WithMaxDiffZeroEverySmallRegionGoes)
{
    Maps maps(6, 6, cv::Vec2f(0, 0));
    for (int x = 0; x < 3; ++x)
        maps.set(0, x, cv::Vec2f(10, 0));  // 3 pixels
    for (int y = 2; y < 4; ++y)
        for (int x = 3; x < 5; ++x)
            maps.set(y, x, cv::Vec2f(0, 10));  // 4 pixels
    filter(maps.flow, maps.ref, 4.0f, 0.0f);
    EXPECT_EQ(maps.invalidCount(), 3);
    EXPECT_TRUE(isInvalid(maps.flow(0, 2)));
    EXPECT_FALSE(isInvalid(maps.flow(3, 4)));
}

// Each pixel is compared with the pixel it is reached from, so a slow drift
// stays one region: 29 pixels whose u grows by 1 from pixel to pixel.
TEST(RegionFilter, RegionsFollowADrift)
{
    Maps maps(1, 30, cv::Vec2f(0, 0));
    maps.remove(0, 0, cv::Vec2f(0, 0));
    for (int x = 1; x < 30; ++x)
        maps.set(0, x, cv::Vec2f((float)x, 0));
    filter(maps.flow, maps.ref, 29.0f, 3.0f);
    EXPECT_EQ(maps.invalidCount(), 1);
    filter(maps.flow, maps.ref, 30.0f, 3.0f);
    EXPECT_EQ(maps.invalidCount(), 30);
}

// a: vector (0, 0), reference (49, 49); b: vector and reference (50, 50);
// n: removed, reference (50, 50). b seeds a region of one pixel that is
// erased; a would be a seed next to the erased b, but only a pixel the scan
// reaches after the erasure can become one.
TEST(RegionFilter, ErasureCountsForLaterSeedsOnly)
{
    struct Case {
        const char* name;
        int a, b, n;  // columns in a row of three
        bool aErased;
    } cases[] = {{"a before b", 0, 1, 2, false}, {"a after b", 2, 1, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Maps maps(1, 3, cv::Vec2f(0, 0));
        maps.flow(0, c.a) = cv::Vec2f(0, 0);
        maps.ref(0, c.a) = cv::Vec2f(49, 49);
        maps.set(0, c.b, cv::Vec2f(50, 50));
        maps.remove(0, c.n, cv::Vec2f(50, 50));
        filter(maps.flow, maps.ref, 2.0f, 3.0f);
        EXPECT_TRUE(isInvalid(maps.flow(0, c.b)));
        EXPECT_EQ(isInvalid(maps.flow(0, c.a)), c.aErased);
    }
}

// A line of 10006 similar pixels grown from one end: the region takes the
// pixels up to depth 10000 (10001 of them, kept with minSize 6); the
// remaining 5 seed a region of their own (maxDiff 0), which is erased.
TEST(RegionFilter, DepthLimitStopsALongLine)
{
    const int length = 10006;
    for (bool vertical : {false, true}) {
        SCOPED_TRACE(vertical ? "vertical" : "horizontal");
        Maps maps(vertical ? length : 1, vertical ? 1 : length, cv::Vec2f(1, 1));
        filter(maps.flow, maps.ref, 6.0f, 0.0f);
        const cv::Mat2f line = vertical ? maps.flow.t() : maps.flow;
        for (int i = 0; i < length; ++i)
            ASSERT_EQ(isInvalid(line(0, i)), i > 10000) << i;
    }
}

// Runs `work` on a thread with the given stack size.
void onThread(size_t stackSize, std::function<void()> work)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// A region covering the whole map, grown and erased on a thread whose stack
// could not hold a recursion 10000 deep.
TEST(RegionFilter, WholeMapRegionIsErasedOnASmallStack)
{
    tinyNimbrel();
    Maps maps(300, 300, cv::Vec2f(2, -1));
    maps.remove(0, 0, cv::Vec2f(2, -1));
    onThread(256 * 1024, [&] { filter(maps.flow, maps.ref, 1e9f, 3.0f); });
    EXPECT_EQ(maps.invalidCount(), 300 * 300);
}

// The filter written as the plain recursion that defines it; run on a
// thread with a large stack.
struct RecursiveFilter {
    cv::Mat2f flow, ref;
    cv::Mat1i label;
    int clus = 2;
    std::vector<cv::Point> taken;

    bool inside(int y, int x) const { return y >= 0 && y < flow.rows && x >= 0 && x < flow.cols; }

    int grow(int y, int x, cv::Vec2f w, int depth)
    {
        if (label(y, x) != 0 || depth > 10000 || isInvalid(flow(y, x)))
            return 0;
        const float du = w[0] - flow(y, x)[0], dv = w[1] - flow(y, x)[1];
        if (du * du + dv * dv > 3.0f)
            return 0;
        label(y, x) = clus;
        taken.push_back(cv::Point(x, y));
        int count = 1;
        const int dy[4] = {0, -1, 0, 1}, dx[4] = {-1, 0, 1, 0};
        for (int i = 0; i < 4; ++i)
            if (inside(y + dy[i], x + dx[i]))
                count += grow(y + dy[i], x + dx[i], flow(y, x), depth + 1);
        return count;
    }

    bool seed(int y, int x, float maxDiff) const
    {
        const int dy[4] = {-1, 0, 1, 0}, dx[4] = {0, -1, 0, 1};
        for (int i = 0; i < 4; ++i) {
            const int ny = y + dy[i], nx = x + dx[i];
            if (inside(ny, nx) && isInvalid(flow(ny, nx)) &&
                std::fabs(ref(y, x)[0] - ref(ny, nx)[0]) < maxDiff &&
                std::fabs(ref(y, x)[1] - ref(ny, nx)[1]) < maxDiff)
                return true;
        }
        return maxDiff == 0;
    }

    void run(float minSize, float maxDiff)
    {
        label = cv::Mat1i(flow.rows, flow.cols, 0);
        for (int y = 0; y < flow.rows; ++y)
            for (int x = 0; x < flow.cols; ++x) {
                if (isInvalid(flow(y, x)))
                    label(y, x) = 1;
                if (label(y, x) != 0 || !seed(y, x, maxDiff))
                    continue;
                taken.clear();
                if ((float)grow(y, x, flow(y, x), 0) < minSize)
                    for (const cv::Point& p : taken) {
                        flow(p) = cv::Vec2f(kInf, kInf);
                        label(p) = 1;
                    }
                ++clus;
            }
    }
};

Maps patchyMaps(int rows, int cols, uint64_t seed)
{
    cv::RNG rng(seed);
    Maps maps(rows, cols, cv::Vec2f(0, 0));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // A smooth field with steps and noise, so regions are irregular.
            const float u = std::floor(x / 7.0f) * 1.5f + rng.uniform(-1.4f, 1.4f);
            const float v = std::floor(y / 5.0f) * 1.2f + rng.uniform(-1.4f, 1.4f);
            maps.set(y, x, cv::Vec2f(u, v));
            if (rng.uniform(0, 100) < 6)
                maps.remove(y, x, cv::Vec2f(u + rng.uniform(-3.f, 3.f), v));
        }
    return maps;
}

TEST(RegionFilter, AgreesWithTheRecursiveDefinition)
{
    struct Case {
        const char* name;
        Maps maps;
        float minSize;
        float maxDiff;
    } cases[] = {
        {"patchy map, minSize 20", patchyMaps(60, 80, 1), 20, 3},
        {"patchy map, minSize 200", patchyMaps(60, 80, 2), 200, 3},
        {"patchy map, maxDiff 0", patchyMaps(60, 80, 3), 30, 0},
        {"uniform 120 x 120, depth limit", Maps(120, 120, cv::Vec2f(0, 0)), 10002, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecursiveFilter reference;
        reference.flow = c.maps.flow.clone();
        reference.ref = c.maps.ref;
        onThread(256 * 1024 * 1024, [&] { reference.run(c.minSize, c.maxDiff); });
        const int before = c.maps.invalidCount();
        filter(c.maps.flow, c.maps.ref, c.minSize, c.maxDiff);
        const int after = c.maps.invalidCount();
        EXPECT_GT(after, before) << "something is erased";
        EXPECT_LT(after, c.maps.flow.rows * c.maps.flow.cols) << "something is kept";
        EXPECT_EQ(cv::norm(c.maps.flow != reference.flow, cv::NORM_L1), 0);
    }
}

}  // namespace
