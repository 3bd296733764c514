// The forward-backward consistency check on small hand-made maps.
#include "tiny_nimbrel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The check overwrites a rejected vector with (kInf, kInf), so this value serves both as the
// expected output of a failure and as an input that must fail again.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The two sides differ, so swapped row and column limits would show up in the border cases.
const int kRows = 7, kCols = 8;

// One backward vector to place in the map. The column comes first here, while cv::Mat access takes
// the row first.
struct Support {
    int col, row;
    cv::Vec2f back;
};

// One row of the table: a forward vector at one pixel, the backward cells that may support it, and
// the expected result. A passing pixel is charged the smallest distance found, a failing one a
// flat 10.
struct Case {
    const char* name;
    int col, row;  // the pixel under test
    cv::Vec2f forward;
    std::vector<Support> supports;  // backward vectors; every other cell holds (50, 50)
    float epsilon;
    bool passes;
    float cost;  // added to the pixel's cost
};

// `flow` is changed in place. `cost` is written too although it is const, because a cv::Mat header
// shares its pixels with the caller's. Each call uses a fresh object, so nothing carries over
// between calls.
void check(cv::Mat2f& flow, const cv::Mat2f& back, float epsilon, const cv::Mat1f& cost)
{
    tinyNimbrel().forwardBackwardInconsisitencies(flow, back, epsilon, cost);
}

TEST(ForwardBackward, WorkedCases)
{
    const float sqrt2421 = 4.9203658f;  // (3, 3.9) against (0, 0): sqrt(9 + 15.21)
    // Pixel (3, 4) moved by (2.5, 0) lands on (5.5, 4), and the cells tried are columns 5 and 6 in
    // rows 4 and 5. The border cases fit truncation toward zero: -0.5 becomes 0 and tries columns
    // 0 and 1, while -1.5 becomes -1 and leaves only column 0. The comparison is strict and on
    // squares: (3, 4) gives 25, which is not below 5 * 5, and epsilon 0 rejects even distance 0.
    const Case cases[] = {
        {"target (5.5, 4): cell (5, 4)", 3, 4, {2.5f, 0}, {{5, 4, {-2.5f, 0}}}, 5, true, 0},
        {"target (5.5, 4): cell (6, 4)", 3, 4, {2.5f, 0}, {{6, 4, {-2.5f, 0}}}, 5, true, 0},
        {"target (5.5, 4): cell (5, 5)", 3, 4, {2.5f, 0}, {{5, 5, {-2.5f, 0}}}, 5, true, 0},
        {"target (5.5, 4): cell (6, 5)", 3, 4, {2.5f, 0}, {{6, 5, {-2.5f, 0}}}, 5, true, 0},
        {"target (5.5, 4): cell (4, 4) is not tried", 3, 4, {2.5f, 0}, {{4, 4, {-2.5f, 0}}}, 5, false, 10},
        {"target (5.5, 4): cell (7, 4) is not tried", 3, 4, {2.5f, 0}, {{7, 4, {-2.5f, 0}}}, 5, false, 10},
        {"target (5.5, 4): cell (5, 3) is not tried", 3, 4, {2.5f, 0}, {{5, 3, {-2.5f, 0}}}, 5, false, 10},
        {"target (5.5, 4): cell (5, 6) is not tried", 3, 4, {2.5f, 0}, {{5, 6, {-2.5f, 0}}}, 5, false, 10},
        {"distance 25 against epsilon 5 fails",
         2, 2, {0, 0}, {{2, 2, {3, 4}}, {3, 2, {3, 4}}, {2, 3, {3, 4}}, {3, 3, {3, 4}}}, 5, false, 10},
        {"(3, 3.9) in one cell passes",
         2, 2, {0, 0}, {{2, 2, {3, 4}}, {3, 2, {3, 4}}, {2, 3, {3, 4}}, {3, 3, {3, 3.9f}}}, 5, true, sqrt2421},
        {"a negative epsilon acts as its absolute value", 2, 2, {0, 0}, {{3, 3, {3, 3.9f}}}, -5, true, sqrt2421},
        {"epsilon 0 fails even an exact match", 2, 2, {0, 0}, {{2, 2, {0, 0}}}, 0, false, 10},
        {"the smallest distance is the cost", 2, 2, {0, 0}, {{2, 2, {1, 0}}, {3, 3, {0.5f, 0}}}, 5, true, 0.5f},
        {"target column -0.5 tries column 0", 0, 2, {-0.5f, 0}, {{0, 2, {0.5f, 0}}}, 5, true, 0},
        {"target column -0.5 tries column 1", 0, 2, {-0.5f, 0}, {{1, 2, {0.5f, 0}}}, 5, true, 0},
        {"target column -1.5 tries column 0", 0, 2, {-1.5f, 0}, {{0, 2, {1.5f, 0}}}, 5, true, 0},
        {"target column -1.5 does not try column 1", 0, 2, {-1.5f, 0}, {{1, 2, {1.5f, 0}}}, 5, false, 10},
        {"target column -2 tries nothing", 0, 2, {-2, 0}, {{0, 2, {2, 0}}}, 5, false, 10},
        {"target column cols - 0.5 tries the last column", kCols - 1, 2, {0.5f, 0}, {{kCols - 1, 2, {-0.5f, 0}}}, 5, true, 0},
        {"target column cols - 0.5 does not try cols - 2", kCols - 1, 2, {0.5f, 0}, {{kCols - 2, 2, {-0.5f, 0}}}, 5, false, 10},
        {"target column cols tries nothing", kCols - 1, 2, {1, 0}, {{kCols - 1, 2, {-1, 0}}}, 5, false, 10},
        {"target row -0.5 tries row 1", 3, 0, {0, -0.5f}, {{3, 1, {0, 0.5f}}}, 5, true, 0},
        {"target row rows tries nothing", 3, kRows - 1, {0, 1}, {{3, kRows - 1, {0, -1}}}, 5, false, 10},
        {"a far finite target tries nothing", 2, 2, {1e30f, 0}, {}, 5, false, 10},
        {"a far negative target tries nothing", 2, 2, {0, -1e30f}, {}, 5, false, 10},
        {"the invalid vector fails", 2, 2, {kInf, kInf}, {{2, 2, {-kInf, -kInf}}}, 5, false, 10},
        {"NaN in u fails", 2, 2, {kNaN, 0}, {{2, 2, {0, 0}}}, 5, false, 10},
        {"NaN in v fails", 2, 2, {0, kNaN}, {{2, 2, {0, 0}}}, 5, false, 10},
        {"NaN in back never supports",
         2, 2, {0, 0}, {{2, 2, {kNaN, 0}}, {3, 2, {0, kNaN}}, {2, 3, {kNaN, kNaN}}, {3, 3, {kInf, kInf}}}, 5, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat2f flow(kRows, kCols, cv::Vec2f(0, 0));
        flow(c.row, c.col) = c.forward;
        // With a zero forward vector, a filler cell is about 70.7 away, far beyond an epsilon of
        // 5, so only the listed supports can make a case pass.
        cv::Mat2f back(kRows, kCols, cv::Vec2f(50, 50));
        for (const Support& s : c.supports)
            back(s.row, s.col) = s.back;
        // Starting at 1 instead of 0 tells adding to the cost apart from overwriting it.
        cv::Mat1f cost(kRows, kCols, 1.0f);
        check(flow, back, c.epsilon, cost);
        const cv::Vec2f after = flow(c.row, c.col);
        if (c.passes) {
            // Comparing bytes demands that a passing vector is left untouched; == would let 0 turn
            // into -0.
            EXPECT_TRUE(std::memcmp(&after, &c.forward, sizeof after) == 0) << after;
        } else {
            // Both components become infinite, even when only one of them was NaN.
            EXPECT_EQ(after, cv::Vec2f(kInf, kInf));
        }
        EXPECT_NEAR(cost(c.row, c.col), 1.0f + c.cost, 1e-5f);
    }
}

// A translation whose backward map is its exact inverse passes wherever the
// target reaches a cell of the map, and fails elsewhere.
TEST(ForwardBackward, TranslationPassesWhereItsTargetStaysOnTheMap)
{
    // Columns 0 to 5 pass: x = 5 lands on 7.5 and still reaches column 7, while x = 6 lands on
    // 8.5, off the map. Row 0 lands on -1, from where row 0 itself is still tried.
    const cv::Vec2f shift(2.5f, -1.0f);
    cv::Mat2f flow(kRows, kCols, shift);
    const cv::Mat2f back(kRows, kCols, -shift);
    cv::Mat1f cost(kRows, kCols, 0.0f);
    check(flow, back, 1.0f, cost);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x) {
            const bool reaches = x + 2.5f < kCols;  // rows: y - 1 > -2 always
            EXPECT_EQ(flow(y, x) == shift, reaches) << y << " " << x;
            // Exact comparison works because the shift and its negation sum to exactly 0.
            EXPECT_EQ(cost(y, x), reaches ? 0.0f : 10.0f) << y << " " << x;
        }
}

TEST(ForwardBackward, EveryFailedCheckAddsTen)
{
    cv::Mat2f flow(kRows, kCols, cv::Vec2f(0, 0));
    flow(1, 1) = cv::Vec2f(kNaN, 0);
    const cv::Mat2f back(kRows, kCols, cv::Vec2f(0, 0));
    cv::Mat1f cost(kRows, kCols, 0.0f);
    check(flow, back, 5.0f, cost);
    // The first call has turned the NaN vector into (kInf, kInf); the second rejects that as well,
    // so the charges add up to 20.
    check(flow, back, 5.0f, cost);
    EXPECT_EQ(cost(1, 1), 20.0f);
    EXPECT_EQ(flow(1, 1), cv::Vec2f(kInf, kInf));
    // All other pixels match at distance 0 and so add nothing.
    EXPECT_EQ(cv::countNonZero(cost), 1);
}

TEST(ForwardBackward, AnEmptyCostMapChangesOnlyTheFlow)
{
    cv::Mat2f flow(kRows, kCols, cv::Vec2f(0, 0));
    // The target (12, 12) lies outside the 8 by 7 map, so this pixel must fail, while its
    // neighbour (3, 4) keeps its zero vector.
    flow(3, 3) = cv::Vec2f(9, 9);
    const cv::Mat2f back(kRows, kCols, cv::Vec2f(0, 0));
    check(flow, back, 5.0f, cv::Mat1f());
    EXPECT_EQ(flow(3, 3), cv::Vec2f(kInf, kInf));
    EXPECT_EQ(flow(3, 4), cv::Vec2f(0, 0));
}

}  // namespace
