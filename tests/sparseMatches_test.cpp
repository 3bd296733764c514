// Sparse match selection: one match per full 3x3 cell at most.
#include "support/bits.h"
#include "tiny_nimbrel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One pixel that departs from the case's fill. When a list names the same position twice, the
// later entry wins, because select writes them in order.
struct Pixel {
    int row, col;
    cv::Vec2f flow;
    float cost;
};

// Expected matches are flat groups of four, x1 y1 x2 y2, with the column before the row: pixel row
// 4, column 7 with flow (1.5, -2) reads 7 4 8.5 2.
struct Case {
    const char* name;
    int rows, cols;
    cv::Vec2f fill;  // every other pixel: this vector with cost 5
    std::vector<Pixel> pixels;
    int minValid;
    std::vector<float> matches;
};

using support::sameBits;

std::vector<float> select(const Case& c)
{
    cv::Mat2f flow(c.rows, c.cols, c.fill);
    cv::Mat1f cost(c.rows, c.cols, 5.0f);
    for (const Pixel& p : c.pixels) {
        flow(p.row, p.col) = p.flow;
        cost(p.row, p.col) = p.cost;
    }
    // Deep copies are needed here: a plain cv::Mat copy shares its data with the original, so the
    // comparison below could not notice a write.
    const cv::Mat2f flowCopy = flow.clone();
    const cv::Mat1f costCopy = cost.clone();
    const std::vector<float> matches = tinyNimbrel().sparseMatchesList(flow, cost, c.minValid);
    EXPECT_TRUE(sameBits(flow, flowCopy) && sameBits(cost, costCopy)) << "the selection changes nothing";
    return matches;
}

// Invalid pixels filling a whole cell.
std::vector<Pixel> invalidCell(int row, int col, float cost)
{
    std::vector<Pixel> pixels;
    for (int y = row; y < row + 3; ++y)
        for (int x = col; x < col + 3; ++x)
            pixels.push_back({y, x, {kInf, kInf}, cost});
    return pixels;
}

// A 3x3 map whose cell holds `valid` valid pixels (cost 7) and invalid rest.
std::vector<Pixel> validCount(int valid)
{
    std::vector<Pixel> pixels = invalidCell(0, 0, 0.0f);
    // invalidCell lists its pixels in row-major order, so entry i is pixel (i / 3, i % 3); entry 4
    // is (1, 1). This needs `valid` between 0 and 9.
    for (int i = 0; i < valid; ++i)
        pixels[i] = {i / 3, i % 3, {1, 1}, 7.0f};
    return pixels;
}

// A cell holding only pixel (row, col) as a valid pixel, with `cost`.
std::vector<Pixel> onlyValid(int row, int col, cv::Vec2f flow, float cost)
{
    // Integer division rounds down to the cell's corner: (4, 7) lies in the cell starting at (3,
    // 6). The valid pixel is appended last so that it overrides the invalid one at its position.
    std::vector<Pixel> pixels = invalidCell(row / 3 * 3, col / 3 * 3, 0.0f);
    pixels.push_back({row, col, flow, cost});
    return pixels;
}

// Only the costs of the first `count` entries change, so their flow stays as valid as before;
// `count` must not exceed the list's length.
std::vector<Pixel> withNaNCost(std::vector<Pixel> pixels, int count)
{
    for (int i = 0; i < count; ++i)
        pixels[i].cost = kNaN;
    return pixels;
}

TEST(SparseMatches, Cases)
{
    const cv::Vec2f none(kInf, kInf);
    // Cost ties are listed against row-major order, (2, 0) before (1, 2), so that list order
    // cannot explain the expected result. In the NaN and -inf case, minValid 2 is met only if both
    // pixels count as valid, and the NaN one costs more, which keeps NaN out of the expected list.
    const Case cases[] = {
        {"two rows have no cell", 2, 9, {1, 2}, {}, 4, {}},
        {"two columns have no cell", 9, 2, {1, 2}, {}, 4, {}},
        {"5 x 7: two cells; rows 3, 4 and column 6 are never read", 5, 7, {1, 2},
         {{3, 0, {0, 0}, 0}, {4, 5, {0, 0}, 0}, {0, 6, {0, 0}, 0}, {2, 6, {0, 0}, 0}}, 4,
         {0, 0, 1, 2, 3, 0, 4, 2}},
        {"cells in order: rows of cells top down, each left to right", 6, 6, {1, 2}, {}, 4,
         {0, 0, 1, 2, 3, 0, 4, 2, 0, 3, 1, 5, 3, 3, 4, 5}},
        {"a cell of invalid pixels gives nothing, whatever their costs", 3, 6, {1, 2},
         invalidCell(0, 0, 0.0f), 1, {3, 0, 4, 2}},
        {"of equal costs the first in row-major order", 3, 3, {1, 2},
         {{2, 0, {-1, 0}, 1}, {1, 2, {0.5f, 0}, 1}}, 4, {2, 1, 2.5f, 1}},
        {"an invalid pixel of lower cost is never chosen", 3, 3, {1, 2}, {{0, 0, none, 0}}, 4,
         {1, 0, 2, 2}},
        {"lowest cost 10000 gives a match", 3, 3, none, onlyValid(1, 1, {1, 1}, 10000), 1, {1, 1, 2, 2}},
        {"lowest cost 10001 gives none", 3, 3, none, onlyValid(1, 1, {1, 1}, 10001), 1, {}},
        {"exactly minValid valid pixels", 3, 3, none, validCount(4), 4, {0, 0, 1, 1}},
        {"one valid pixel fewer", 3, 3, none, validCount(3), 4, {}},
        {"a NaN cost counts as valid but is never chosen", 3, 3, none, withNaNCost(validCount(4), 1), 4,
         {1, 0, 2, 1}},
        {"only NaN costs give nothing", 3, 3, none, withNaNCost(validCount(9), 9), 1, {}},
        {"NaN and -inf first components are valid", 3, 3, none,
         {{0, 0, {kNaN, 0}, 9}, {0, 1, {-kInf, 0}, 7}}, 2, {1, 0, -kInf, 0}},
        {"the match 7 4 8.5 2", 6, 9, none, {{4, 7, {1.5f, -2}, 3}}, 1, {7, 4, 8.5f, 2}},
        {"minValid 0 acts as 1", 3, 3, none, validCount(1), 0, {0, 0, 1, 1}},
        {"a negative minValid acts as 1", 3, 3, none, validCount(1), -5, {0, 0, 1, 1}},
        {"minValid 9 of 9", 3, 3, {1, 2}, {}, 9, {0, 0, 1, 2}},
        {"minValid 10 gives nothing", 3, 3, {1, 2}, {}, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Vector equality compares floats by value: -inf equals itself, but a NaN in the result
        // would fail the case.
        EXPECT_EQ(select(c), c.matches);
    }
}

}  // namespace
