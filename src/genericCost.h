// The generic cost kernels: L2, NCC and census at any channel count, step
// and target, written with GCC's generic vectors and loops the compiler
// vectorises, so that each unit that includes this header gets them
// compiled for its own instruction set (costKernels.h states the contract).
// Everything has internal linkage for that reason.
#pragma once

#include "patchGeometry.h"

#include <opencv2/core/hal/interface.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// How the generic kernels read a patch
//
// The patch is read one sampled row at a time. The values of a run of
// consecutive samples of a row reach the cost as two arrays, a (image 1) and
// b (bilinear image 2), with sample j, channel c at index j * stride + c.
// The layout depends on the call:
// - Span: the sampled columns are regular (regularColumns) and a row, from
//   the first sample's pixel to the last one's, fits in kRunFloats floats.
//   A run is a whole row; a points into _padded1, b holds the bilinear
//   value of every column of the span, and stride is step x cn.
//   Computing the columns between the samples as well costs less than
//   picking the samples one by one.
// - Chunks: the same at step 1 for rows longer than kRunFloats, in runs of
//   whole samples; stride is cn.
// - Gathered: anything else; the samples are copied into a and b one by one,
//   stride cn.
// Every buffer lives on the stack. OpenCV images have at most CV_CN_MAX
// channels, so one sample always fits into a run.
const int kRunFloats = 1024;
static_assert(kRunFloats >= CV_CN_MAX, "a run must hold one sample of every channel count");

enum class Layout { Span, Chunks, Gathered };

// Vector loops over a run may be rounded up to a multiple of kLanes floats
// (see Runs::readable), which spares them their scalar remainders.
const int kLanes = 16;

inline int roundedUp(int n)
{
    return (n + kLanes - 1) / kLanes * kLanes;
}

// kLanes floats or ints as one value (GCC's generic vectors, which the
// compiler maps onto the widest registers the target has). Comparing two
// FloatLanes gives an IntLanes of -1 (true) and 0 (false). No function
// takes or returns one by value, which keeps the calling convention out of
// it on targets with narrower registers.
typedef float FloatLanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef int IntLanes __attribute__((vector_size(kLanes * sizeof(int))));

// The kLanes floats from p on, which need not be aligned. A vector of
// floats may alias floats.
typedef float UnalignedLanes
    __attribute__((vector_size(kLanes * sizeof(float)), aligned(alignof(float))));

inline const UnalignedLanes& loadLanes(const float* p)
{
    return *reinterpret_cast<const UnalignedLanes*>(p);
}

// The square root as an instruction (std::sqrt is an inline function that
// another unit's copy, for another instruction set, could stand in for).
inline float squareRoot(float v)
{
    return __builtin_sqrtf(v);
}

// The layout of one cost's runs.
struct Runs {
    Layout layout;
    // How far a run may be read. Span: when rounding the span up to whole
    // vectors keeps every read inside both padded buffers, the rounded
    // length: the values past the span are then computed too and must be
    // ignored by the cost. Otherwise the floats from the first sample's
    // pixel to the end of the last one's.
    int readable;
    int runSamples;    // samples per run
    int sampleStride;  // index distance of two samples in a run
};

inline Runs runsOf(const PatchGeometry& g)
{
    Runs r;
    const long span = ((long)(g.samples - 1) * g.step + 1) * g.cn;
    r.layout = !regularColumns(g) ? Layout::Gathered
               : span <= kRunFloats ? Layout::Span
               : g.step == 1 ? Layout::Chunks
                             : Layout::Gathered;
    const bool isSpan = r.layout == Layout::Span;
    r.readable = isSpan ? (int)span : 0;
    r.runSamples = isSpan ? g.samples : std::min(g.samples, kRunFloats / g.cn);
    r.sampleStride = isSpan ? g.step * g.cn : g.cn;
    if (isSpan) {
        // The furthest reads of a rounded-up run: image 1 in the last
        // sampled row, image 2 in the bottom row of its neighbourhoods, one
        // pixel right of the run.
        const int n = roundedUp(r.readable);
        const int lastDy = (g.samples - 1) * g.step;
        const float* row1 = sample1(g, lastDy, 0);
        const float* row2 = g.padded2 + (neighbourhoodRow(g, lastDy) + 1) * g.stride2 + (ptrdiff_t)g.col0 * g.cn;
        if (g.end1 - row1 >= n && g.end2 - row2 >= n + g.cn)
            r.readable = n;
    }
    return r;
}

// Calls sink(a, b, count, stride, readable) for every run of `count`
// consecutive samples in sampling order (rows, then columns), laid out as
// described above; a and b may be read up to index `readable` - 1, which
// is at least (count - 1) x stride + cn - 1. CN is the channel count when
// known at compile time, else 0.
template <int CN, class Sink>
void forEachRun(const PatchGeometry& g, const Runs& runs, Sink&& sink)
{
    const int cn = CN ? CN : g.cn;
    const float fx = g.fx, wx = g.wx, fy = g.fy, wy = g.wy;
    float a[kRunFloats];
    float b[kRunFloats + kLanes];
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        const float* row1 = g.patch1 + dy * g.stride1;
        const float* top = g.padded2 + neighbourhoodRow(g, dy) * g.stride2;
        const float* bottom = top + g.stride2;
        if (runs.layout == Layout::Span) {
            const float* t = top + (ptrdiff_t)g.col0 * cn;
            const float* d = bottom + (ptrdiff_t)g.col0 * cn;
            for (int k = 0; k < runs.readable; ++k)
                b[k] = bilinear(t[k], t[k + cn], d[k], d[k + cn], wx, fx, wy, fy);
            sink(row1, b, g.samples, g.step * cn, runs.readable);
            continue;
        }
        for (int j0 = 0; j0 < g.samples; j0 += runs.runSamples) {
            const int count = std::min(runs.runSamples, g.samples - j0);
            const int n = count * cn;
            if (runs.layout == Layout::Chunks) {
                const float* t = top + (ptrdiff_t)(g.col0 + j0) * cn;
                const float* d = bottom + (ptrdiff_t)(g.col0 + j0) * cn;
                for (int k = 0; k < n; ++k)
                    b[k] = bilinear(t[k], t[k + cn], d[k], d[k + cn], wx, fx, wy, fy);
                sink(row1 + (ptrdiff_t)j0 * cn, b, count, cn, n);
                continue;
            }
            for (int j = 0; j < count; ++j) {
                const int dx = (j0 + j) * g.step;
                const float* p = row1 + (ptrdiff_t)dx * cn;
                const float* t = top + (ptrdiff_t)neighbourhoodColumn(g, dx) * cn;
                const float* d = bottom + (t - top);
                for (int c = 0; c < cn; ++c) {
                    a[j * cn + c] = p[c];
                    b[j * cn + c] = bilinear(t[c], t[c + cn], d[c], d[c + cn], wx, fx, wy, fy);
                }
            }
            sink(a, b, count, cn, n);
        }
    }
}

// sums[j] = the sum, from 0 in channel order, of sq[j * stride + c] over
// the channels c. PACKED: stride equals the channel count.
template <int CN, bool PACKED>
inline void channelSums(const float* sq, int count, int cn, int stride, float* sums)
{
    const int channels = CN ? CN : cn;
    const int sampleStride = PACKED ? channels : stride;
    for (int j = 0; j < count; ++j) {
        float d = 0;
        for (int c = 0; c < channels; ++c)
            d += sq[j * sampleStride + c];
        sums[j] = d;
    }
}

// Swaps bit S of the row index with bit S of the column index in the
// 2 S x kLanes block of rows r (bit S clear) and p = r + S (bit S set).
template <int S>
inline void swapIndexBit(FloatLanes& r, FloatLanes& p)
{
    IntLanes low, high;
    for (int c = 0; c < kLanes; ++c) {
        low[c] = (c & S) ? kLanes + c - S : c;
        high[c] = (c & S) ? kLanes + c : c + S;
    }
    const FloatLanes newR = __builtin_shuffle(r, p, low);
    p = __builtin_shuffle(r, p, high);
    r = newR;
}

template <int S>
inline void swapIndexBit(FloatLanes* m)
{
    for (int r = 0; r < kLanes; ++r)
        if (!(r & S))
            swapIndexBit<S>(m[r], m[r + S]);
}

// Transposes the kLanes x kLanes matrix whose rows are m[0 .. kLanes - 1].
inline void transpose(FloatLanes* m)
{
    static_assert(kLanes == 16, "four index bits");
    swapIndexBit<1>(m);
    swapIndexBit<2>(m);
    swapIndexBit<4>(m);
    swapIndexBit<8>(m);
}

// channelSums for a channel count known only at run time and up to kLanes
// samples: each lane holds one sample and adds its channels in order, a
// transposed block of kLanes channels at a time. Reads up to kLanes - 1
// floats past the last sample's channels.
inline void channelSumsTransposed(const float* sq, int count, int cn, int stride, float* sums)
{
    FloatLanes d = {};
    for (int c0 = 0; c0 < cn; c0 += kLanes) {
        FloatLanes m[kLanes];
        for (int l = 0; l < kLanes; ++l)
            m[l] = l < count ? loadLanes(sq + l * stride + c0) : FloatLanes{};
        transpose(m);
        const int channels = std::min(kLanes, cn - c0);
        for (int c = 0; c < kLanes; ++c)
            if (c < channels)
                d += m[c];
    }
    for (int l = 0; l < count; ++l)
        sums[l] = d[l];
}

// Sum over the samples of the Euclidean distance of the channel vectors.
template <int CN>
float l2Cost(const PatchGeometry& g, const Runs& runs)
{
    const int cn = CN ? CN : g.cn;
    float sq[kRunFloats + 2 * kLanes];  // a rounded-up run and the zeros after it
    float dist[kRunFloats];
    float cost = 0;
    forEachRun<CN>(g, runs, [&](const float* a, const float* b, int count, int stride, int readable) {
        // Squares of every difference in the run, between the samples too;
        // at stride cn up to `readable`, and the distances of the whole
        // samples there, so that the loops end on whole vectors (the extra
        // distances are not added).
        const bool packed = stride == cn;
        const int n = packed ? readable : (count - 1) * stride + cn;
        const int distances = packed ? n / cn : count;
        for (int k = 0; k < n; ++k) {
            const float diff = a[k] - b[k];
            sq[k] = diff * diff;
        }
        // Each distance sums its channels in order, from 0.
        if (!CN && cn >= kLanes / 2) {
            std::memset(sq + n, 0, kLanes * sizeof(float));
            for (int j = 0; j < distances; j += kLanes)
                channelSumsTransposed(sq + j * stride, std::min(kLanes, distances - j), cn, stride, dist + j);
        } else if (packed) {
            channelSums<CN, true>(sq, distances, cn, stride, dist);
        } else {
            channelSums<CN, false>(sq, distances, cn, stride, dist);
        }
        for (int j = 0; j < distances; ++j)
            dist[j] = squareRoot(dist[j]);
        // A local sum: the compiler cannot keep `cost` in a register while
        // the float buffers might alias it.
        float sum = cost;
        for (int j = 0; j < count; ++j)
            sum += dist[j];
        cost = sum;
    });
    return cost;
}

// One minus the normalised cross-correlation, normalised by the full patch
// size P x P x cn whatever the step.
inline float nccCost(const PatchGeometry& g, const Runs& runs)
{
    const int cn = g.cn;
    const float invN = 1.0f / (float)(g.patchSize * g.patchSize * cn);
    float sums[5] = {};  // Sa, Sb, Saa, Sbb, Sab
    forEachRun<0>(g, runs, [&](const float* a, const float* b, int count, int stride, int) {
        // Local sums, which the compiler can keep in registers (a and b
        // might alias `sums`).
        float sa = sums[0], sb = sums[1], saa = sums[2], sbb = sums[3], sab = sums[4];
        for (int j = 0; j < count; ++j)
            for (int c = 0; c < cn; ++c) {
                const float va = a[j * stride + c];
                const float vb = b[j * stride + c];
                sa += va;
                sb += vb;
                saa += va * va;
                sbb += vb * vb;
                sab += va * vb;
            }
        sums[0] = sa, sums[1] = sb, sums[2] = saa, sums[3] = sbb, sums[4] = sab;
    });
    const float sa = sums[0], sb = sums[1], saa = sums[2], sbb = sums[3], sab = sums[4];
    return 1 - (sab - invN * (sa * sb)) / squareRoot((saa - (sa * sa) * invN) * (sbb - (sb * sb) * invN));
}

// Number of (sample, channel) pairs whose census bits differ; a bit is set
// when the patch centre's value is greater than the sample's.
template <int CN>
float censusCost(const PatchGeometry& g, const Runs& runs)
{
    const int cn = CN ? CN : g.cn;
    // The centres at the index of every sample of a run, so that the count
    // loop runs over plain arrays, and NaN everywhere else: NaN is greater
    // than nothing, so the values between and past the samples never count.
    float centre1[kRunFloats + kLanes];
    float centre2[kRunFloats + kLanes];
    const float* c1 = sample1(g, g.radius, g.radius);
    const float* t = neighbourhood(g, g.radius, g.radius);
    const float* d = t + g.stride2;
    const int length = roundedUp((runs.runSamples - 1) * runs.sampleStride + cn);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < length; ++k)
        centre1[k] = centre2[k] = nan;
    for (int c = 0; c < cn; ++c) {
        centre1[c] = c1[c];
        centre2[c] = bilinear(t[c], t[c + cn], d[c], d[c + cn], g.wx, g.fx, g.wy, g.fy);
    }
    for (int j = 1; j < runs.runSamples; ++j)
        for (int c = 0; c < cn; ++c) {
            centre1[j * runs.sampleStride + c] = centre1[c];
            centre2[j * runs.sampleStride + c] = centre2[c];
        }
    // Differing bits counted per lane (minus one each), summed at the end.
    IntLanes laneDiffs = {};
    int diffs = 0;
    forEachRun<CN>(g, runs, [&](const float* a, const float* b, int, int, int readable) {
        IntLanes runDiffs = {};
        int k = 0;
        for (; k + kLanes <= readable; k += kLanes) {
            const IntLanes bit1 = loadLanes(centre1 + k) > loadLanes(a + k);
            const IntLanes bit2 = loadLanes(centre2 + k) > loadLanes(b + k);
            runDiffs += bit1 ^ bit2;
        }
        laneDiffs += runDiffs;
        for (; k < readable; ++k)
            diffs += (centre1[k] > a[k]) != (centre2[k] > b[k]);
    });
    for (int l = 0; l < kLanes; ++l)
        diffs -= laneDiffs[l];
    return (float)diffs;
}

// The entry points of the three costs. Three channels (the Lab images, and
// the small SIFTFlow feature images) get loops of their own; other counts
// share the run-time loops.
inline float genericL2(const PatchGeometry& g)
{
    const Runs runs = runsOf(g);
    return g.cn == 3 ? l2Cost<3>(g, runs) : l2Cost<0>(g, runs);
}

inline float genericNcc(const PatchGeometry& g)
{
    return nccCost(g, runsOf(g));
}

inline float genericCensus(const PatchGeometry& g)
{
    const Runs runs = runsOf(g);
    return g.cn == 3 ? censusCost<3>(g, runs) : censusCost<0>(g, runs);
}

}  // namespace
