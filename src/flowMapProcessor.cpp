#include "flowMapProcessor.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <math.h>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// How compare() reads a patch
//
// The patch is read one sampled row at a time. The values of a run of
// consecutive samples of a row reach the cost as two arrays, a (image 1) and
// b (bilinear image 2), with sample j, channel c at index j * stride + c.
// The layout depends on the call:
// - Span: the sampled columns of image 2 are the first one plus multiples of
//   the step (no single-precision sum rounded up to the next column) and a
//   row, from the first sample's pixel to the last one's, fits in
//   kRunFloats floats. A run is a whole row; a points into _padded1, b holds
//   the bilinear value of every column of the span, and stride is step x cn.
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
// (see PatchGeometry::readable), which spares them their scalar remainders.
const int kLanes = 16;

int roundedUp(int n)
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

// Bilinear value from the 2 x 2 neighbourhood whose top-left value is
// top[0]: products before sums, in the fixed order of the cost.
inline float bilinear(const float* top, const float* bottom, int cn, float fx, float wx, float fy,
                      float wy)
{
    const float t = top[0] * wx + top[cn] * fx;
    const float b = bottom[0] * wx + bottom[cn] * fx;
    return t * wy + b * fy;
}

// Where the samples of one compare() call lie. Image-2 positions are in
// _padded2 coordinates: the patch at (x2, y2) starts at padded (x2, y2).
struct PatchGeometry {
    const float* patch1;  // _padded1 at row y, column x: the patch's top-left sample
    const float* padded2;
    size_t stride1, stride2;  // row strides in floats
    int cn, step, samples;
    float x2, y2;
    int rowLimit, colLimit;  // last top-left row / column of a neighbourhood
    float fx, wx, fy, wy;
    Layout layout;
    int col0;        // neighbourhood column of the first sample
    int spanFloats;  // Span: floats from the first sample's pixel to the last one's end
    // Span: how far a run may be read. When rounding spanFloats up to whole
    // vectors keeps every read inside both padded buffers, the rounded
    // length: the values past the span are then computed too and must be
    // ignored by the cost. Otherwise spanFloats.
    int readable;

    // Neighbourhood top-left of the sample at offset dx (or dy): the single
    // precision sum, truncated and limited.
    int column(int dx) const { return std::min((int)((float)dx + x2), colLimit); }
    int row(int dy) const { return std::min((int)((float)dy + y2), rowLimit); }
    // Samples per run and the index distance of two samples in a run.
    int runSamples() const { return layout == Layout::Span ? samples : std::min(samples, kRunFloats / cn); }
    int sampleStride() const { return layout == Layout::Span ? step * cn : cn; }
};

// Floats from the first element of `image` to the end of its last row.
size_t floatsIn(const cv::Mat& image)
{
    return (size_t)((const float*)image.dataend - image.ptr<float>(0));
}

PatchGeometry patchGeometry(const cv::Mat& padded1, const cv::Mat& padded2, int x, int y, float x2,
                            float y2, int cn, int step, int patchSize)
{
    PatchGeometry g;
    g.stride1 = padded1.step1();
    g.stride2 = padded2.step1();
    g.patch1 = padded1.ptr<float>(y) + (size_t)x * cn;
    g.padded2 = padded2.ptr<float>(0);
    g.cn = cn;
    g.step = step;
    g.samples = (patchSize + step - 1) / step;
    g.x2 = x2;
    g.y2 = y2;
    g.rowLimit = padded2.rows - 2;
    g.colLimit = padded2.cols - 2;
    g.fx = x2 - (float)(int)x2;
    g.fy = y2 - (float)(int)y2;
    g.wx = 1 - g.fx;
    g.wy = 1 - g.fy;
    g.col0 = g.column(0);
    bool regular = true;
    for (int j = 1; j < g.samples && regular; ++j)
        regular = g.column(j * step) == g.col0 + j * step;
    const long span = ((long)(g.samples - 1) * step + 1) * cn;
    g.layout = !regular ? Layout::Gathered
               : span <= kRunFloats ? Layout::Span
               : step == 1 ? Layout::Chunks
                           : Layout::Gathered;
    g.spanFloats = g.layout == Layout::Span ? (int)span : 0;
    g.readable = g.spanFloats;
    if (g.layout == Layout::Span) {
        // The furthest reads of a rounded-up run: image 1 in the last
        // sampled row, image 2 in the bottom row of its neighbourhoods, one
        // pixel right of the run. Offsets in floats from each buffer's start.
        const size_t n = roundedUp(g.spanFloats);
        const int lastDy = (g.samples - 1) * step;
        const size_t end1 = (size_t)(y + lastDy) * g.stride1 + (size_t)x * cn + n;
        const size_t end2 = (size_t)(g.row(lastDy) + 1) * g.stride2 + (size_t)g.col0 * cn + n + cn;
        if (end1 <= floatsIn(padded1) && end2 <= floatsIn(padded2))
            g.readable = (int)n;
    }
    return g;
}

// Calls sink(a, b, count, stride, readable) for every run of `count`
// consecutive samples in sampling order (rows, then columns), laid out as
// described above; a and b may be read up to index `readable` - 1, which
// is at least (count - 1) x stride + cn - 1. CN is the channel count when
// known at compile time, else 0.
template <int CN, class Sink>
void forEachRun(const PatchGeometry& g, Sink&& sink)
{
    const int cn = CN ? CN : g.cn;
    const int runSamples = g.runSamples();
    const float fx = g.fx, wx = g.wx, fy = g.fy, wy = g.wy;
    float a[kRunFloats];
    float b[kRunFloats + kLanes];
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        const float* row1 = g.patch1 + (size_t)dy * g.stride1;
        const float* top = g.padded2 + (size_t)g.row(dy) * g.stride2;
        const float* bottom = top + g.stride2;
        if (g.layout == Layout::Span) {
            const float* t = top + (size_t)g.col0 * cn;
            const float* d = bottom + (size_t)g.col0 * cn;
            for (int k = 0; k < g.readable; ++k)
                b[k] = (t[k] * wx + t[k + cn] * fx) * wy + (d[k] * wx + d[k + cn] * fx) * fy;
            sink(row1, b, g.samples, g.step * cn, g.readable);
            continue;
        }
        for (int j0 = 0; j0 < g.samples; j0 += runSamples) {
            const int count = std::min(runSamples, g.samples - j0);
            const int n = count * cn;
            if (g.layout == Layout::Chunks) {
                const float* t = top + (size_t)(g.col0 + j0) * cn;
                const float* d = bottom + (size_t)(g.col0 + j0) * cn;
                for (int k = 0; k < n; ++k)
                    b[k] = (t[k] * wx + t[k + cn] * fx) * wy + (d[k] * wx + d[k + cn] * fx) * fy;
                sink(row1 + (size_t)j0 * cn, b, count, cn, n);
                continue;
            }
            for (int j = 0; j < count; ++j) {
                const int dx = (j0 + j) * g.step;
                const float* p = row1 + (size_t)dx * cn;
                const float* t = top + (size_t)g.column(dx) * cn;
                const float* d = bottom + (t - top);
                for (int c = 0; c < cn; ++c) {
                    a[j * cn + c] = p[c];
                    b[j * cn + c] = bilinear(t + c, d + c, cn, fx, wx, fy, wy);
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
float l2Cost(const PatchGeometry& g)
{
    const int cn = CN ? CN : g.cn;
    float sq[kRunFloats + 2 * kLanes];  // a rounded-up run and the zeros after it
    float dist[kRunFloats];
    float cost = 0;
    forEachRun<CN>(g, [&](const float* a, const float* b, int count, int stride, int readable) {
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
            dist[j] = std::sqrt(dist[j]);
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
float nccCost(const PatchGeometry& g, int patchSize)
{
    const int cn = g.cn;
    const float invN = 1.0f / (float)(patchSize * patchSize * cn);
    float sums[5] = {};  // Sa, Sb, Saa, Sbb, Sab
    forEachRun<0>(g, [&](const float* a, const float* b, int count, int stride, int) {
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
    return 1 - (sab - invN * (sa * sb)) / std::sqrt((saa - (sa * sa) * invN) * (sbb - (sb * sb) * invN));
}

// Number of (sample, channel) pairs whose census bits differ; a bit is set
// when the patch centre's value is greater than the sample's.
template <int CN>
float censusCost(const PatchGeometry& g, int radius)
{
    const int cn = CN ? CN : g.cn;
    // The centres at the index of every sample of a run, so that the count
    // loop runs over plain arrays, and NaN everywhere else: NaN is greater
    // than nothing, so the values between and past the samples never count.
    float centre1[kRunFloats + kLanes];
    float centre2[kRunFloats + kLanes];
    const float* c1 = g.patch1 + (size_t)radius * g.stride1 + (size_t)radius * cn;
    const float* t = g.padded2 + (size_t)g.row(radius) * g.stride2 + (size_t)g.column(radius) * cn;
    const int runSamples = g.runSamples();
    const int stride = g.sampleStride();
    const int length = roundedUp((runSamples - 1) * stride + cn);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < length; ++k)
        centre1[k] = centre2[k] = nan;
    for (int c = 0; c < cn; ++c) {
        centre1[c] = c1[c];
        centre2[c] = bilinear(t + c, t + c + g.stride2, cn, g.fx, g.wx, g.fy, g.wy);
    }
    for (int j = 1; j < runSamples; ++j)
        for (int c = 0; c < cn; ++c) {
            centre1[j * stride + c] = centre1[c];
            centre2[j * stride + c] = centre2[c];
        }
    // Differing bits counted per lane (minus one each), summed at the end.
    IntLanes laneDiffs = {};
    int diffs = 0;
    if (g.layout == Layout::Span && g.readable % kLanes == 0) {
        // Whole vectors only: sample and compare in one pass.
        for (int i = 0; i < g.samples; ++i) {
            const int dy = i * g.step;
            const float* row1 = g.patch1 + (size_t)dy * g.stride1;
            const float* t = g.padded2 + (size_t)g.row(dy) * g.stride2 + (size_t)g.col0 * cn;
            const float* d = t + g.stride2;
            IntLanes rowDiffs = {};
            for (int k = 0; k < g.readable; k += kLanes) {
                const FloatLanes top = loadLanes(t + k) * g.wx + loadLanes(t + k + cn) * g.fx;
                const FloatLanes bottom = loadLanes(d + k) * g.wx + loadLanes(d + k + cn) * g.fx;
                const FloatLanes b = top * g.wy + bottom * g.fy;
                const IntLanes bit1 = loadLanes(centre1 + k) > loadLanes(row1 + k);
                const IntLanes bit2 = loadLanes(centre2 + k) > b;
                rowDiffs += bit1 ^ bit2;
            }
            laneDiffs += rowDiffs;
        }
        for (int l = 0; l < kLanes; ++l)
            diffs -= laneDiffs[l];
        return (float)diffs;
    }
    forEachRun<CN>(g, [&](const float* a, const float* b, int, int, int readable) {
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

#if defined(__AVX512F__)
// Census of three-channel images with AVX-512, for the columns of a patch
// that lie at whole steps from the first one (the sums dx + x2 never round
// up to the next column). The pipeline's costs almost always meet this, and
// its images are the three-channel ones; the layout is fixed per call, so
// none of the run machinery above is needed. The ends of rows are read with
// masked loads, so no padding is filled; only the strided path reads a
// float past a pixel, and census3 checks that this stays in the buffer.
//
// Bits are compared as AVX-512 masks; each differing pair adds one to a
// lane of `diffs`, whose lanes are summed at the end (any order will do).

// The bilinear value of each lane from its four neighbours, in the fixed
// order of the cost.
inline __m512 bilinear16(__m512 t0, __m512 t1, __m512 b0, __m512 b1, __m512 wx, __m512 fx,
                         __m512 wy, __m512 fy)
{
    const __m512 top = _mm512_add_ps(_mm512_mul_ps(t0, wx), _mm512_mul_ps(t1, fx));
    const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(b0, wx), _mm512_mul_ps(b1, fx));
    return _mm512_add_ps(_mm512_mul_ps(top, wy), _mm512_mul_ps(bottom, fy));
}

// Adds one to `diffs` in every lane of `valid` where (c1 > a) and (c2 > b)
// differ.
inline __m512i countDiffs(__m512i diffs, __mmask16 valid, __m512 c1, __m512 a, __m512 c2, __m512 b)
{
    const __mmask16 bit1 = _mm512_mask_cmp_ps_mask(valid, c1, a, _CMP_GT_OQ);
    const __mmask16 bit2 = _mm512_mask_cmp_ps_mask(valid, c2, b, _CMP_GT_OQ);
    return _mm512_mask_sub_epi32(diffs, _kxor_mask16(bit1, bit2), diffs, _mm512_set1_epi32(-1));
}

// The three channels of the pixels at p + offset[k] in 128-bit lane k,
// each followed by the next float (128-bit loads cost less than masked
// ones here).
inline __m512 fourPixels(const float* p, const ptrdiff_t* offset)
{
    __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(p + offset[0]));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(p + offset[1]), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(p + offset[2]), 2);
    return _mm512_insertf32x4(v, _mm_loadu_ps(p + offset[3]), 3);
}

// GCC 12 warns about the undefined operands inside several AVX-512
// intrinsics (_mm512_broadcast_f32x4, _mm512_reduce_add_epi32 and the
// unmasked permutes), hence the masked forms and these two helpers.
inline __m512 broadcastLanes(__m128 v)
{
    const __m512 wide = _mm512_zextps128_ps512(v);
    return _mm512_maskz_shuffle_f32x4(0xFFFF, wide, wide, 0);
}

inline int laneSum(__m512i v)
{
    alignas(64) int lanes[16];
    _mm512_store_si512(lanes, v);
    int sum = 0;
    for (int l = 0; l < 16; ++l)
        sum += lanes[l];
    return sum;
}

struct Census3 {
    const float* patch1;  // _padded1 at the patch's top-left sample
    const float* padded2;
    ptrdiff_t stride1, stride2;  // row strides in floats
    int step, samples;
    float y2;
    int rowLimit;
    int col0;  // neighbourhood column of the first sample
    __m512 wx, fx, wy, fy;
    __m128 centre1, centre2;  // channels 0 to 2, then 0

    const float* topRow(int dy) const
    {
        return padded2 + std::min((int)((float)dy + y2), rowLimit) * stride2 + (ptrdiff_t)col0 * 3;
    }
};

// Steps 1 and 2: a sampled row is read whole, from its first sample's
// pixel to its last one's, 16 floats at a time (the last vector masked),
// and the lanes of the pixels between the samples are left out of the
// count. At step 2 that still costs less than picking the samples. Vector v
// of a row starts at float 16 v; 48 floats are a whole number of samples at
// both steps, so the centres and the lanes to count repeat every three
// vectors.
template <int STEP>
float census3Consecutive(const Census3& g)
{
    const int floats = 3 * ((g.samples - 1) * STEP + 1);
    const int whole = floats / 16 * 16;  // floats in unmasked vectors, which load faster
    const __mmask16 tail = (__mmask16)((1u << (floats - whole)) - 1);
    __m512 c1[3], c2[3];
    __mmask16 sampled[3];
    for (int r = 0; r < 3; ++r) {
        alignas(64) int channel[16];
        sampled[r] = 0;
        for (int l = 0; l < 16; ++l) {
            channel[l] = (16 * r + l) % 3;
            if ((16 * r + l) / 3 % STEP == 0)
                sampled[r] |= (__mmask16)(1u << l);
        }
        const __m512i index = _mm512_load_si512(channel);
        c1[r] = _mm512_maskz_permutexvar_ps(0xFFFF, index, _mm512_zextps128_ps512(g.centre1));
        c2[r] = _mm512_maskz_permutexvar_ps(0xFFFF, index, _mm512_zextps128_ps512(g.centre2));
    }
    const int tailRotation = whole / 16 % 3;
    __m512i diffs = _mm512_setzero_si512();
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * STEP;
        const float* a = g.patch1 + dy * g.stride1;
        const float* t = g.topRow(dy);
        const float* d = t + g.stride2;
        int v = 0;
        for (int k = 0; k < whole; k += 16, v = v == 2 ? 0 : v + 1) {
            const __m512 b = bilinear16(_mm512_loadu_ps(t + k), _mm512_loadu_ps(t + k + 3),
                                        _mm512_loadu_ps(d + k), _mm512_loadu_ps(d + k + 3), g.wx, g.fx,
                                        g.wy, g.fy);
            diffs = countDiffs(diffs, sampled[v], c1[v], _mm512_loadu_ps(a + k), c2[v], b);
        }
        const __m512 b = bilinear16(_mm512_maskz_loadu_ps(tail, t + whole), _mm512_maskz_loadu_ps(tail, t + whole + 3),
                                    _mm512_maskz_loadu_ps(tail, d + whole), _mm512_maskz_loadu_ps(tail, d + whole + 3),
                                    g.wx, g.fx, g.wy, g.fy);
        diffs = countDiffs(diffs, tail & sampled[tailRotation], c1[tailRotation],
                           _mm512_maskz_loadu_ps(tail, a + whole), c2[tailRotation], b);
    }
    return (float)laneSum(diffs);
}

// Steps above 2: the samples lie step x 3 floats apart; four of them, one
// per 128-bit lane, make a vector. The last group of a row repeats the
// row's last sample in its unused lanes and leaves them out of the count.
// Each 128-bit load takes one float past its pixel (ignored, and inside
// the buffer: census3 makes sure).
struct FourSamples {
    __m512 a, b;
};

inline FourSamples fourSamples(const Census3& g, const float* a, const float* t, const ptrdiff_t* offset)
{
    const float* d = t + g.stride2;
    return {fourPixels(a, offset),
            bilinear16(fourPixels(t, offset), fourPixels(t + 3, offset), fourPixels(d, offset),
                       fourPixels(d + 3, offset), g.wx, g.fx, g.wy, g.fy)};
}

float census3Strided(const Census3& g)
{
    const __m512 c1 = broadcastLanes(g.centre1);
    const __m512 c2 = broadcastLanes(g.centre2);
    const ptrdiff_t s = (ptrdiff_t)g.step * 3;
    const int whole = g.samples / 4;  // groups of four samples
    const ptrdiff_t offset[4] = {0, s, 2 * s, 3 * s};
    ptrdiff_t lastOffset[4];
    __mmask16 lastValid = 0;
    for (int k = 0; k < 4; ++k) {
        const int j = 4 * whole + k;
        lastOffset[k] = (std::min(j, g.samples - 1) - 4 * whole) * s;
        lastValid |= (__mmask16)((j < g.samples ? 0x7 : 0) << (4 * k));
    }
    __m512i diffs = _mm512_setzero_si512();
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        const float* a = g.patch1 + dy * g.stride1;
        const float* t = g.topRow(dy);
        for (int q = 0; q < whole; ++q, a += 4 * s, t += 4 * s) {
            const FourSamples v = fourSamples(g, a, t, offset);
            diffs = countDiffs(diffs, 0x7777, c1, v.a, c2, v.b);
        }
        if (lastValid) {
            const FourSamples v = fourSamples(g, a, t, lastOffset);
            diffs = countDiffs(diffs, lastValid, c1, v.a, c2, v.b);
        }
    }
    return (float)laneSum(diffs);
}

// The census cost of a three-channel patch when its columns are regular;
// false (and nothing computed) otherwise.
bool census3(const cv::Mat& padded1, const cv::Mat& padded2, int x, int y, float x2, float y2,
             int step, int patchSize, int radius, float& cost)
{
    Census3 g;
    g.step = step;
    g.samples = (patchSize + step - 1) / step;
    const int colLimit = padded2.cols - 2;
    g.col0 = std::min((int)x2, colLimit);
    for (int j = 1; j < g.samples; ++j)
        if (std::min((int)((float)(j * step) + x2), colLimit) != g.col0 + j * step)
            return false;
    g.stride1 = (ptrdiff_t)(padded1.step[0] / sizeof(float));
    g.stride2 = (ptrdiff_t)(padded2.step[0] / sizeof(float));
    g.patch1 = (const float*)padded1.data + y * g.stride1 + (ptrdiff_t)x * 3;
    g.padded2 = (const float*)padded2.data;
    g.y2 = y2;
    g.rowLimit = padded2.rows - 2;
    const float fx = x2 - (float)(int)x2, fy = y2 - (float)(int)y2;
    g.fx = _mm512_set1_ps(fx);
    g.wx = _mm512_set1_ps(1 - fx);
    g.fy = _mm512_set1_ps(fy);
    g.wy = _mm512_set1_ps(1 - fy);
    g.centre1 = _mm_maskz_loadu_ps(0x7, g.patch1 + radius * g.stride1 + (ptrdiff_t)radius * 3);
    const float* t = g.padded2 + std::min((int)((float)radius + y2), g.rowLimit) * g.stride2 +
                     (ptrdiff_t)std::min((int)((float)radius + x2), colLimit) * 3;
    const float* d = t + g.stride2;
    const __m128 wx = _mm_set1_ps(1 - fx), fx4 = _mm_set1_ps(fx), wy = _mm_set1_ps(1 - fy), fy4 = _mm_set1_ps(fy);
    const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_maskz_loadu_ps(0x7, t), wx), _mm_mul_ps(_mm_maskz_loadu_ps(0x7, t + 3), fx4));
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_maskz_loadu_ps(0x7, d), wx), _mm_mul_ps(_mm_maskz_loadu_ps(0x7, d + 3), fx4));
    g.centre2 = _mm_add_ps(_mm_mul_ps(top, wy), _mm_mul_ps(bottom, fy4));
    if (step <= 2) {
        cost = step == 1 ? census3Consecutive<1>(g) : census3Consecutive<2>(g);
        return true;
    }
    // The strided loads read one float past the last sample's right
    // neighbour in the bottom row: fine unless that is the buffer's end.
    const float* lastRead = g.topRow((g.samples - 1) * step) + g.stride2 + (g.samples - 1) * 3 * step + 7;
    if (lastRead >= (const float*)padded2.dataend)
        return false;
    cost = census3Strided(g);
    return true;
}
#endif

#if defined(__AVX512F__)
// L2 of 30-channel images (the SIFTFlow feature images) with AVX-512. A
// sample's 30 channels are two vectors, the second one masked to 14 lanes,
// and only the sampled pixels are read, whatever the step or the rounding
// of the columns. The channel sums must run in channel order, so the
// squared differences of 16 samples go into a small block whose transpose
// puts one sample in each lane: the sums are then 30 vector adds in order,
// and the square roots one vector op.

const int kL2Channels = 30;
const int kL2Row = 32;                         // floats per sample in a block
const __mmask16 kL2High = (1u << (kL2Channels - 16)) - 1;  // channels 16 .. 29

struct L2Weights {
    __m512 wx, fx, wy, fy;
};

// The channels of one pixel or sample: 0 to 15, and 16 to 29 followed by
// two zeros.
struct Pixel30 {
    __m512 low, high;
};

inline Pixel30 load30(const float* p)
{
    return {_mm512_loadu_ps(p), _mm512_maskz_loadu_ps(kL2High, p + 16)};
}

inline __m512 weighted(__m512 p, __m512 wp, __m512 q, __m512 wq)
{
    return _mm512_add_ps(_mm512_mul_ps(p, wp), _mm512_mul_ps(q, wq));
}

// The interpolation between the pixel at p and its right neighbour.
inline Pixel30 horizontal30(const float* p, const L2Weights& w)
{
    const Pixel30 left = load30(p), right = load30(p + kL2Channels);
    return {weighted(left.low, w.wx, right.low, w.fx), weighted(left.high, w.wx, right.high, w.fx)};
}

// The bilinear value from the interpolations in the neighbourhood's top and
// bottom rows.
inline Pixel30 vertical30(const Pixel30& top, const Pixel30& bottom, const L2Weights& w)
{
    return {weighted(top.low, w.wy, bottom.low, w.fy), weighted(top.high, w.wy, bottom.high, w.fy)};
}

// Sums the distances of the samples in sampling order. Samples come in
// through add(), their squared differences collect in `block`, 16 samples
// of kL2Row floats, and every full block is turned into distances.
class L2Sum {
public:
    void add(const float* a, const Pixel30& b)
    {
        const Pixel30 v = load30(a);
        const __m512 low = _mm512_sub_ps(v.low, b.low), high = _mm512_sub_ps(v.high, b.high);
        float* out = block_ + count_ * kL2Row;
        _mm512_store_ps(out, _mm512_mul_ps(low, low));
        _mm512_store_ps(out + 16, _mm512_mul_ps(high, high));
        if (++count_ == 16) {
            flush();
            count_ = 0;
        }
    }

    float total()
    {
        if (count_)
            flush();
        return cost_;
    }

private:
    // Adds the distances of the first count_ samples of the block to
    // cost_, in sample order. Rows past count_ are not read.
    void flush()
    {
        FloatLanes d = {};
        for (int c0 = 0; c0 < kL2Channels; c0 += 16) {
            FloatLanes m[kLanes];
            for (int l = 0; l < kLanes; ++l)
                m[l] = l < count_ ? loadLanes(block_ + l * kL2Row + c0) : FloatLanes{};
            transpose(m);
            const int channels = std::min(16, kL2Channels - c0);
            for (int c = 0; c < channels; ++c)
                d += m[c];
        }
        alignas(64) float dist[16];
        // The masked form: GCC 12 warns about the plain one (see broadcastLanes).
        _mm512_store_ps(dist, _mm512_maskz_sqrt_ps(0xFFFF, (__m512)d));
        float cost = cost_;
        for (int l = 0; l < count_; ++l)
            cost += dist[l];
        cost_ = cost;
    }

    alignas(64) float block_[16 * kL2Row];
    int count_ = 0;
    float cost_ = 0;
};

struct L2Patch30 {
    const float* patch1;  // _padded1 at the patch's top-left sample
    const float* padded2;
    ptrdiff_t stride1, stride2;  // row strides in floats
    int step, samples;
    float x2, y2;
    int rowLimit, colLimit;
    L2Weights w;

    int row(int dy) const { return std::min((int)((float)dy + y2), rowLimit); }
    int column(int dx) const { return std::min((int)((float)dx + x2), colLimit); }
    const float* sample1(int dy, int dx) const { return patch1 + dy * stride1 + (ptrdiff_t)dx * kL2Channels; }
};

// Each sample reads its own 2 x 2 neighbourhood, so only sampled pixels are
// read at any step. (Keeping the interpolated rows for the next sampled row
// at step 1 was measured and did not pay.)
float l2Cost30Direct(const L2Patch30& g)
{
    L2Sum sum;
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        const float* top = g.padded2 + g.row(dy) * g.stride2;
        for (int j = 0; j < g.samples; ++j) {
            const int dx = j * g.step;
            const float* t = top + (ptrdiff_t)g.column(dx) * kL2Channels;
            sum.add(g.sample1(dy, dx), vertical30(horizontal30(t, g.w), horizontal30(t + g.stride2, g.w), g.w));
        }
    }
    return sum.total();
}

float l2Cost30(const cv::Mat& padded1, const cv::Mat& padded2, int x, int y, float x2, float y2,
               int step, int patchSize)
{
    L2Patch30 g;
    g.stride1 = (ptrdiff_t)(padded1.step[0] / sizeof(float));
    g.stride2 = (ptrdiff_t)(padded2.step[0] / sizeof(float));
    g.patch1 = (const float*)padded1.data + y * g.stride1 + (ptrdiff_t)x * kL2Channels;
    g.padded2 = (const float*)padded2.data;
    g.step = step;
    g.samples = (patchSize + step - 1) / step;
    g.x2 = x2;
    g.y2 = y2;
    g.rowLimit = padded2.rows - 2;
    g.colLimit = padded2.cols - 2;
    const float fx = x2 - (float)(int)x2, fy = y2 - (float)(int)y2;
    g.w = {_mm512_set1_ps(1 - fx), _mm512_set1_ps(fx), _mm512_set1_ps(1 - fy), _mm512_set1_ps(fy)};
    return l2Cost30Direct(g);
}
#endif

// Three channels (the Lab images, and the small SIFTFlow feature images)
// get loops of their own; other counts share the run-time loops.
template <template <int> class Kernel, class... Args>
float byChannels(int cn, Args... args)
{
    return cn == 3 ? Kernel<3>::run(args...) : Kernel<0>::run(args...);
}

template <int CN>
struct L2Kernel {
    static float run(const PatchGeometry& g) { return l2Cost<CN>(g); }
};

template <int CN>
struct CensusKernel {
    static float run(const PatchGeometry& g, int radius) { return censusCost<CN>(g, radius); }
};

}  // namespace

FlowMapProcessor::FlowMapProcessor(cv::Mat img1, cv::Mat img2, int options, int radius,
                                   MATCHING_METHOD method)
{
    _img1 = img1;
    _img2 = img2;
    _radius = radius;
    _options = options;
    _matching_method = method;
    _matching_options = 0;
    _channels = _img1.channels();
    assert(_options >0);
    _patch_size = 2 * radius + 1;
    if (_img1.empty() || _img2.empty()) {
        std::cout << "At least one input image is invalid/empty" << " ... exiting" << std::endl;
        std::exit(1);
    }
    assert(_img1.depth() == CV_32F && _img2.type() == _img1.type() &&
           "both images need the same number of float channels");
    assert(radius >= 0 && "the matching radius must not be negative");
    _flows.resize(_options);
    _errors.resize(_options);
    for (int i = 0; i < _options; ++i) {
        _flows[i].create(_img1.rows, _img1.cols);
        _flows[i].setTo(cv::Scalar(kInf, kInf));
        _errors[i].create(_img1.rows, _img1.cols);
        _errors[i].setTo(cv::Scalar(FLT_MAX));
    }
    assert(_options>0);
    connectBaseTo(0, false);
    cv::copyMakeBorder(_img1, _padded1, radius, radius + 1, radius, radius + 1, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    cv::copyMakeBorder(_img2, _padded2, radius, radius + 1, radius, radius + 1, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
}

void FlowMapProcessor::connectBaseTo(int index, bool copy)
{
    if (index < 0 || index >= _options) {
        _flow = cv::Mat2f(_img1.rows, _img1.cols, cv::Vec2f(kInf, kInf));
        _error = cv::Mat1f(_img1.rows, _img1.cols, FLT_MAX);
    } else if (copy) {
        _error = _errors[index].clone();
        _flow = _flows[index].clone();
    } else {
        _error = _errors[index];
        _flow = _flows[index];
    }
}

void FlowMapProcessor::recalculateError(int index)
{
    assert(index < _options && "recalculateError: no such option");
    cv::Mat2f flow = index < 0 ? _flow : _flows[index];
    cv::Mat1f error = index < 0 ? _error : _errors[index];
    assert(flow.rows == error.rows && flow.cols == error.cols &&
           "flow map and error map differ in size");
    const int rows = error.rows;
    const int cols = error.cols;
#pragma omp parallel for schedule(static)
    for (int y = 0; y < rows; ++y) {
        const cv::Vec2f* f = flow[y];
        float* e = error[y];
        for (int x = 0; x < cols; ++x)
            e[x] = compare(x, y, (float)x + f[x][0], (float)y + f[x][1]);
    }
}

float FlowMapProcessor::compare(int x, int y, float x2, float y2)
{
    assert ( !isnan ( x2 ) );
    if (x2 < 0 || y2 < 0 || y2 >= (float)_img2.rows || x2 >= (float)_img2.cols || isnan(y2))
        return FLT_MAX;

    const int method = _matching_method;
    if (method != NCC && method != CENSUS && method != L2)
        assert(0 && "Wrong matching method");
    assert(_matching_options);
    assert(_matching_options > 0 && "the sampling step must be positive");

#if defined(__AVX512F__)
    float cost;
    if (method == CENSUS && _channels == 3 &&
        census3(_padded1, _padded2, x, y, x2, y2, _matching_options, _patch_size, _radius, cost))
        return cost;
    if (method == L2 && _channels == 30)
        return l2Cost30(_padded1, _padded2, x, y, x2, y2, _matching_options, _patch_size);
#endif
    const PatchGeometry g = patchGeometry(_padded1, _padded2, x, y, x2, y2, _channels,
                                          _matching_options, _patch_size);
    if (method == CENSUS)
        return byChannels<CensusKernel>(_channels, g, _radius);
    if (method == L2)
        return byChannels<L2Kernel>(_channels, g);
    return nccCost(g, _patch_size);
}

bool FlowMapProcessor::noticeFlow(int& x, int& y, cv::Vec<float, 2> flow)
{
    cv::Vec2f& stored = _flows[0](y, x);
    if (flow[0] == stored[0] && flow[1] == stored[1])
        return false;
    const float cost = compare(x, y, (float)x + flow[0], (float)y + flow[1]);
    float& error = _errors[0](y, x);
    if (cost <= error) {
        error = cost;
        stored = flow;
        return true;
    }
    return false;
}
