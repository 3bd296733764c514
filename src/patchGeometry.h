// Where the samples of one matching cost lie, for the cost kernels.
//
// FlowMapProcessor::compare describes each cost once as a PatchGeometry and
// hands it to a kernel (costKernels.h); the kernels read the images through
// it alone. Image-2 positions are in _padded2 coordinates: the patch at
// (x2, y2) has its top-left sample's 2 x 2 neighbourhood at padded row
// trunc(0 + y2), column trunc(0 + x2).
//
// Example: radius 1, step 1, x2 = 4.25, y2 = 2.5 gives samples = 3,
// fx = 0.25, fy = 0.5, col0 = 4, and the neighbourhood of sample (dy, dx)
// has its top-left pixel at padded2 row 2 + dy, column 4 + dx.
#pragma once

#include <algorithm>
#include <cstddef>

// Plain data only: the kernel units are compiled for different instruction
// sets, so nothing here may be an inline function that the linker could
// take from one unit for another.
struct PatchGeometry {
    const float* patch1;   // _padded1 at row y, column x: the patch's top-left sample
    const float* padded2;  // _padded2's first float
    const float* end1;     // one past the last float of _padded1
    const float* end2;     // one past the last float of _padded2
    ptrdiff_t stride1, stride2;  // row strides in floats
    int cn;                      // channels per pixel
    int step;                    // patch sampling step
    int samples;                 // sampled rows, and sampled columns, per patch
    int radius;                  // matching radius R: the centre is sample offset (R, R)
    int patchSize;               // 2R + 1
    float x2, y2;                // target position
    int rowLimit, colLimit;      // last top-left row / column a neighbourhood may have
    float fx, wx, fy, wy;        // fractions of x2 and y2 and their weights 1 - f
    int col0;                    // neighbourhood column of the first sampled column
};

// Internal linkage for the same reason: every unit gets its own copy,
// compiled for its own instruction set.
namespace {

// The bilinear value from the neighbourhood t0 t1 (top row) and b0 b1
// (bottom row), products before sums, in the fixed order of the cost. V is
// float or a vector of floats whose operators work lane by lane.
template <class V>
inline V bilinear(V t0, V t1, V b0, V b1, V wx, V fx, V wy, V fy)
{
    const V top = t0 * wx + t1 * fx;
    const V bottom = b0 * wx + b1 * fx;
    return top * wy + bottom * fy;
}

// The neighbourhood's top row (column) for sample offset dy (dx): the
// single-precision sum, truncated, then limited.
inline int neighbourhoodRow(const PatchGeometry& g, int dy)
{
    return std::min((int)((float)dy + g.y2), g.rowLimit);
}

inline int neighbourhoodColumn(const PatchGeometry& g, int dx)
{
    return std::min((int)((float)dx + g.x2), g.colLimit);
}

// Image-1 sample (dy, dx), channel 0; CN: the channel count when known at
// compile time, else 0.
template <int CN = 0>
inline const float* sample1(const PatchGeometry& g, int dy, int dx)
{
    return g.patch1 + dy * g.stride1 + (ptrdiff_t)dx * (CN ? CN : g.cn);
}

// The row of padded image 2 that holds the top of the neighbourhoods of
// the samples at offset dy.
inline const float* topRow(const PatchGeometry& g, int dy)
{
    return g.padded2 + neighbourhoodRow(g, dy) * g.stride2;
}

// Top-left pixel, channel 0, of the neighbourhood of sample (dy, dx).
template <int CN = 0>
inline const float* neighbourhood(const PatchGeometry& g, int dy, int dx)
{
    return topRow(g, dy) + (ptrdiff_t)neighbourhoodColumn(g, dx) * (CN ? CN : g.cn);
}

// Whether the columns are regular: the neighbourhood of every sampled
// column dx lies at col0 + dx, no sum dx + x2 having rounded up to the next
// column nor reached the limit. Each kernel that needs it asks, so that it
// is compiled for the kernel's instruction set.
//
// The short answer: with x2 = n + fx, the sum dx + x2 rounds up to n + dx +
// 1 only when 1 - fx is at most half its ulp. Below 2^16 that ulp is at most
// 2^-8, so when 1 - fx is at least 2^-8 no sum rounds up, and the columns
// are regular exactly when the last one is within the limit. Otherwise
// each column is checked.
inline bool regularColumns(const PatchGeometry& g)
{
    const int lastDx = (g.samples - 1) * g.step;
    if (g.fx <= 1 - 1.0f / 256 && (float)lastDx + g.x2 < 65536.0f)
        return (int)g.x2 + lastDx <= g.colLimit;
    for (int dx = g.step; dx <= lastDx; dx += g.step)
        if (neighbourhoodColumn(g, dx) != g.col0 + dx)
            return false;
    return true;
}

}  // namespace
