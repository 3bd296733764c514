// The AVX-512 kernel set: census on three channels and L2 on 30 channels
// (the SIFTFlow feature images) of their own, L2 on three channels from the
// AVX2 set, the generic code for the rest. Compiled with AVX-512 F, VL, BW
// and DQ; runs only where the processor has them (costKernels.cpp).
#include "costKernels.h"
#include "distanceSum.h"
#include "genericCost.h"

#include <immintrin.h>

namespace {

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

// ---------------------------------------------------------------------------
// Census of three-channel images, for patches whose columns are regular. The
// pipeline's costs almost always meet this, and its images are the
// three-channel ones; the layout is fixed per call, so none of the run
// machinery of the generic kernels is needed. The ends of rows are read with
// masked loads, so no padding is filled; only the strided path reads a
// float past a pixel, and census checks that this stays in the buffer.
//
// Bits are compared as AVX-512 masks; each differing pair adds one to a
// lane of `diffs`, whose lanes are summed at the end (any order will do).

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

struct Census3 {
    const PatchGeometry& g;
    __m512 wx, fx, wy, fy;
    __m128 centre1, centre2;  // channels 0 to 2, then 0

    // The first sample's neighbourhood in the row of offset dy.
    const float* rowStart(int dy) const { return topRow(g, dy) + (ptrdiff_t)g.col0 * 3; }
};

// Steps 1 and 2: a sampled row is read whole, from its first sample's
// pixel to its last one's, 16 floats at a time (the last vector masked),
// and the lanes of the pixels between the samples are left out of the
// count. At step 2 that still costs less than picking the samples. Vector v
// of a row starts at float 16 v; 48 floats are a whole number of samples at
// both steps, so the centres and the lanes to count repeat every three
// vectors.
template <int STEP>
float census3Consecutive(const Census3& k)
{
    const PatchGeometry& g = k.g;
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
        c1[r] = _mm512_maskz_permutexvar_ps(0xFFFF, index, _mm512_zextps128_ps512(k.centre1));
        c2[r] = _mm512_maskz_permutexvar_ps(0xFFFF, index, _mm512_zextps128_ps512(k.centre2));
    }
    const int tailRotation = whole / 16 % 3;
    __m512i diffs = _mm512_setzero_si512();
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * STEP;
        const float* a = g.patch1 + dy * g.stride1;
        const float* t = k.rowStart(dy);
        const float* d = t + g.stride2;
        int v = 0;
        for (int f = 0; f < whole; f += 16, v = v == 2 ? 0 : v + 1) {
            const __m512 b = bilinear(_mm512_loadu_ps(t + f), _mm512_loadu_ps(t + f + 3), _mm512_loadu_ps(d + f),
                                      _mm512_loadu_ps(d + f + 3), k.wx, k.fx, k.wy, k.fy);
            diffs = countDiffs(diffs, sampled[v], c1[v], _mm512_loadu_ps(a + f), c2[v], b);
        }
        const __m512 b = bilinear(_mm512_maskz_loadu_ps(tail, t + whole), _mm512_maskz_loadu_ps(tail, t + whole + 3),
                                  _mm512_maskz_loadu_ps(tail, d + whole), _mm512_maskz_loadu_ps(tail, d + whole + 3),
                                  k.wx, k.fx, k.wy, k.fy);
        diffs = countDiffs(diffs, tail & sampled[tailRotation], c1[tailRotation],
                           _mm512_maskz_loadu_ps(tail, a + whole), c2[tailRotation], b);
    }
    return (float)laneSum(diffs);
}

// Steps above 2: the samples lie step x 3 floats apart; four of them, one
// per 128-bit lane, make a vector. The last group of a row repeats the
// row's last sample in its unused lanes and leaves them out of the count.
// Each 128-bit load takes one float past its pixel (ignored, and inside
// the buffer: census makes sure).
struct FourSamples {
    __m512 a, b;
};

inline FourSamples fourSamples(const Census3& k, const float* a, const float* t, const ptrdiff_t* offset)
{
    const float* d = t + k.g.stride2;
    return {fourPixels(a, offset), bilinear(fourPixels(t, offset), fourPixels(t + 3, offset), fourPixels(d, offset),
                                            fourPixels(d + 3, offset), k.wx, k.fx, k.wy, k.fy)};
}

float census3Strided(const Census3& k)
{
    const PatchGeometry& g = k.g;
    const __m512 c1 = broadcastLanes(k.centre1);
    const __m512 c2 = broadcastLanes(k.centre2);
    const ptrdiff_t s = (ptrdiff_t)g.step * 3;
    const int whole = g.samples / 4;  // groups of four samples
    const ptrdiff_t offset[4] = {0, s, 2 * s, 3 * s};
    ptrdiff_t lastOffset[4];
    __mmask16 lastValid = 0;
    for (int q = 0; q < 4; ++q) {
        const int j = 4 * whole + q;
        lastOffset[q] = (std::min(j, g.samples - 1) - 4 * whole) * s;
        lastValid |= (__mmask16)((j < g.samples ? 0x7 : 0) << (4 * q));
    }
    __m512i diffs = _mm512_setzero_si512();
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        const float* a = g.patch1 + dy * g.stride1;
        const float* t = k.rowStart(dy);
        for (int q = 0; q < whole; ++q, a += 4 * s, t += 4 * s) {
            const FourSamples v = fourSamples(k, a, t, offset);
            diffs = countDiffs(diffs, 0x7777, c1, v.a, c2, v.b);
        }
        if (lastValid) {
            const FourSamples v = fourSamples(k, a, t, lastOffset);
            diffs = countDiffs(diffs, lastValid, c1, v.a, c2, v.b);
        }
    }
    return (float)laneSum(diffs);
}

// The image-2 centre: the bilinear value at (x2, y2) itself, channels 0 to
// 2, then 0.
inline __m128 centre2(const PatchGeometry& g)
{
    const float* t = neighbourhood(g, g.radius, g.radius);
    const float* d = t + g.stride2;
    return bilinear(_mm_maskz_loadu_ps(0x7, t), _mm_maskz_loadu_ps(0x7, t + 3), _mm_maskz_loadu_ps(0x7, d),
                    _mm_maskz_loadu_ps(0x7, d + 3), _mm_set1_ps(g.wx), _mm_set1_ps(g.fx), _mm_set1_ps(g.wy),
                    _mm_set1_ps(g.fy));
}

float census(const PatchGeometry& g)
{
    if (g.cn != 3 || !regularColumns(g))
        return genericCensus(g);
    const Census3 k{g, _mm512_set1_ps(g.wx), _mm512_set1_ps(g.fx), _mm512_set1_ps(g.wy), _mm512_set1_ps(g.fy),
                    _mm_maskz_loadu_ps(0x7, sample1(g, g.radius, g.radius)), centre2(g)};
    if (g.step <= 2)
        return g.step == 1 ? census3Consecutive<1>(k) : census3Consecutive<2>(k);
    // The strided loads read one float past the last sample's right
    // neighbour in the bottom row: fine unless that is the buffer's end.
    const float* lastRow = k.rowStart((g.samples - 1) * g.step) + g.stride2;
    if (g.end2 - lastRow <= (ptrdiff_t)(g.samples - 1) * 3 * g.step + 7)
        return genericCensus(g);
    return census3Strided(k);
}

// ---------------------------------------------------------------------------
// L2 of 30-channel images. A sample's 30 channels are two vectors, the
// second one masked to 14 lanes; the distances are summed in blocks of 16
// samples (distanceSum.h).

const int kL2Channels = 30;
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

// The bilinear value of the neighbourhood whose top-left pixel is at t.
inline Pixel30 bilinear30(const float* t, ptrdiff_t stride, const L2Weights& w)
{
    const Pixel30 t0 = load30(t), t1 = load30(t + kL2Channels);
    const Pixel30 b0 = load30(t + stride), b1 = load30(t + stride + kL2Channels);
    return {bilinear(t0.low, t1.low, b0.low, b1.low, w.wx, w.fx, w.wy, w.fy),
            bilinear(t0.high, t1.high, b0.high, b1.high, w.wx, w.fx, w.wy, w.fy)};
}

struct Lanes16 {
    using V = FloatLanes;
    static const int kLanes = 16;
    static void transpose(FloatLanes* m) { ::transpose(m); }
    // The masked form: GCC 12 warns about the plain one (see broadcastLanes).
    static FloatLanes sqrt(FloatLanes v) { return (FloatLanes)_mm512_maskz_sqrt_ps(0xFFFF, (__m512)v); }
};

// Writes the sample's squared differences to `out`.
inline void putSquares(float* out, const Pixel30& a, const Pixel30& b)
{
    const __m512 low = _mm512_sub_ps(a.low, b.low), high = _mm512_sub_ps(a.high, b.high);
    _mm512_store_ps(out, _mm512_mul_ps(low, low));
    _mm512_store_ps(out + 16, _mm512_mul_ps(high, high));
}

// Each sample reads its own neighbourhood (sampledDistances). Keeping the
// interpolated rows for the next sampled row at step 1 was measured and did
// not pay.
float l2Cost30(const PatchGeometry& g)
{
    const L2Weights w{_mm512_set1_ps(g.wx), _mm512_set1_ps(g.fx), _mm512_set1_ps(g.wy), _mm512_set1_ps(g.fy)};
    const ptrdiff_t stride2 = g.stride2;
    return sampledDistances<Lanes16, kL2Channels>(g, [&](float* out, const float* a, const float* t) {
        putSquares(out, load30(a), bilinear30(t, stride2, w));
    });
}

float l2(const PatchGeometry& g)
{
    if (g.cn == kL2Channels)
        return l2Cost30(g);
    if (g.cn == 3)
        return kAvx2Kernels.l2(g);
    return genericL2(g);
}

}  // namespace

const CostKernels kAvx512Kernels = {KernelSet::Avx512, l2, genericNcc, census};
