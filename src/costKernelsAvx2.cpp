// The AVX2 kernel set: census on three channels and L2 on 3 and 30
// channels of their own, the generic code for the rest. Compiled with AVX2;
// runs only where the processor has it (costKernels.cpp).
#include "costKernels.h"
#include "distanceSum.h"
#include "genericCost.h"

#include <immintrin.h>

namespace {

// Lanes 0 to n - 1 set, the others clear: the mask of the first n floats
// for _mm256_maskload_ps, which reads no float of a clear lane.
inline __m256i firstLanes(int n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

inline int laneSum(__m256i v)
{
    alignas(32) int lanes[8];
    _mm256_store_si256((__m256i*)lanes, v);
    int sum = 0;
    for (int l = 0; l < 8; ++l)
        sum += lanes[l];
    return sum;
}

// ---------------------------------------------------------------------------
// Census of three-channel images, for patches whose columns are regular, in
// the way of the AVX-512 kernel with 8 lanes: rows read whole at steps 1 and
// 2, two samples per vector above. Each differing pair adds one to a lane
// of the count, whose lanes are summed at the end (any order will do).

// Adds one to `diffs` in every lane of `valid` where (c1 > a) and (c2 > b)
// differ.
inline __m256i countDiffs(__m256i diffs, __m256 valid, __m256 c1, __m256 a, __m256 c2, __m256 b)
{
    const __m256 bit1 = _mm256_cmp_ps(c1, a, _CMP_GT_OQ);
    const __m256 bit2 = _mm256_cmp_ps(c2, b, _CMP_GT_OQ);
    const __m256 differ = _mm256_and_ps(_mm256_xor_ps(bit1, bit2), valid);
    return _mm256_sub_epi32(diffs, _mm256_castps_si256(differ));
}

struct Census3 {
    const PatchGeometry& g;
    __m256 wx, fx, wy, fy;
    __m256 centre1, centre2;  // channels 0 to 2, then zeros

    // The first sample's neighbourhood in the row of offset dy.
    const float* rowStart(int dy) const { return topRow(g, dy) + (ptrdiff_t)g.col0 * 3; }
};

// The three channels at p, then zeros.
inline __m256 load3(const float* p)
{
    return _mm256_maskload_ps(p, firstLanes(3));
}

Census3 census3Setup(const PatchGeometry& g)
{
    const __m256 wx = _mm256_set1_ps(g.wx), fx = _mm256_set1_ps(g.fx);
    const __m256 wy = _mm256_set1_ps(g.wy), fy = _mm256_set1_ps(g.fy);
    const float* t = neighbourhood(g, g.radius, g.radius);
    const float* d = t + g.stride2;
    const __m256 centre2 = bilinear(load3(t), load3(t + 3), load3(d), load3(d + 3), wx, fx, wy, fy);
    return {g, wx, fx, wy, fy, load3(sample1(g, g.radius, g.radius)), centre2};
}

// Steps 1 and 2: a sampled row is read whole, from its first sample's
// pixel to its last one's, 8 floats at a time (the last vector masked), and
// the lanes of the pixels between the samples are left out of the count.
// Vector v of a row starts at float 8 v; 24 floats are a whole number of
// samples at both steps, so the centres and the lanes to count repeat
// every three vectors.
template <int STEP>
float census3Consecutive(const Census3& k)
{
    const PatchGeometry& g = k.g;
    const int floats = 3 * ((g.samples - 1) * STEP + 1);
    const int whole = floats / 8 * 8;  // floats in unmasked vectors, which load faster
    const __m256i tail = firstLanes(floats - whole);
    __m256 c1[3], c2[3], sampled[3];
    for (int r = 0; r < 3; ++r) {
        alignas(32) int channel[8];
        alignas(32) int counted[8];
        for (int l = 0; l < 8; ++l) {
            channel[l] = (8 * r + l) % 3;
            counted[l] = (8 * r + l) / 3 % STEP == 0 ? -1 : 0;
        }
        const __m256i index = _mm256_load_si256((const __m256i*)channel);
        c1[r] = _mm256_permutevar8x32_ps(k.centre1, index);
        c2[r] = _mm256_permutevar8x32_ps(k.centre2, index);
        sampled[r] = _mm256_castsi256_ps(_mm256_load_si256((const __m256i*)counted));
    }
    const int tailRotation = whole / 8 % 3;
    const __m256 tailValid = _mm256_and_ps(_mm256_castsi256_ps(tail), sampled[tailRotation]);
    __m256i diffs = _mm256_setzero_si256();
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * STEP;
        const float* a = g.patch1 + dy * g.stride1;
        const float* t = k.rowStart(dy);
        const float* d = t + g.stride2;
        int v = 0;
        for (int f = 0; f < whole; f += 8, v = v == 2 ? 0 : v + 1) {
            const __m256 b = bilinear(_mm256_loadu_ps(t + f), _mm256_loadu_ps(t + f + 3), _mm256_loadu_ps(d + f),
                                      _mm256_loadu_ps(d + f + 3), k.wx, k.fx, k.wy, k.fy);
            diffs = countDiffs(diffs, sampled[v], c1[v], _mm256_loadu_ps(a + f), c2[v], b);
        }
        if (whole < floats) {
            const __m256 b = bilinear(_mm256_maskload_ps(t + whole, tail), _mm256_maskload_ps(t + whole + 3, tail),
                                      _mm256_maskload_ps(d + whole, tail), _mm256_maskload_ps(d + whole + 3, tail),
                                      k.wx, k.fx, k.wy, k.fy);
            diffs = countDiffs(diffs, tailValid, c1[tailRotation], _mm256_maskload_ps(a + whole, tail),
                               c2[tailRotation], b);
        }
    }
    return (float)laneSum(diffs);
}

// The three channels of the pixels at p and p + second in the two 128-bit
// lanes, each followed by the next float.
inline __m256 twoPixels(const float* p, ptrdiff_t second)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + second), 1);
}

// Steps above 2: the samples lie step x 3 floats apart; two of them, one
// per 128-bit lane, make a vector. A row with an odd number of samples
// ends with its last one in both lanes, counted once. Each 128-bit load
// takes one float past its pixel (ignored, and inside the buffer: census
// makes sure).
inline __m256i countPair(const Census3& k, __m256i diffs, const float* a, const float* t, ptrdiff_t second,
                         __m256 valid, __m256 c1, __m256 c2)
{
    const float* d = t + k.g.stride2;
    const __m256 b = bilinear(twoPixels(t, second), twoPixels(t + 3, second), twoPixels(d, second),
                              twoPixels(d + 3, second), k.wx, k.fx, k.wy, k.fy);
    return countDiffs(diffs, valid, c1, twoPixels(a, second), c2, b);
}

float census3Strided(const Census3& k)
{
    const PatchGeometry& g = k.g;
    const __m256 c1 = _mm256_permute2f128_ps(k.centre1, k.centre1, 0);
    const __m256 c2 = _mm256_permute2f128_ps(k.centre2, k.centre2, 0);
    const __m256 bothValid = _mm256_castsi256_ps(_mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0));
    const __m256 firstValid = _mm256_castsi256_ps(firstLanes(3));
    const ptrdiff_t s = (ptrdiff_t)g.step * 3;
    const int pairs = g.samples / 2;
    __m256i diffs = _mm256_setzero_si256();
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        const float* a = g.patch1 + dy * g.stride1;
        const float* t = k.rowStart(dy);
        for (int q = 0; q < pairs; ++q, a += 2 * s, t += 2 * s)
            diffs = countPair(k, diffs, a, t, s, bothValid, c1, c2);
        if (g.samples % 2)
            diffs = countPair(k, diffs, a, t, 0, firstValid, c1, c2);
    }
    return (float)laneSum(diffs);
}

float census(const PatchGeometry& g)
{
    if (g.cn != 3 || !regularColumns(g))
        return genericCensus(g);
    const Census3 k = census3Setup(g);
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
// L2 of three-channel images: only the sampled pixels are read, a pixel as
// a 128-bit lane (its three channels and one float past them), at any step
// and whatever the rounding of the columns. Eight samples of a row go into
// four vectors, samples j and j + 4 in the two lanes of vector j; the
// transposes within the lanes then give the channel sums of all eight as
// two vector adds in channel order, and the distances are added one by one
// in sample order.

// The neighbourhood column of sample offset dx, in floats.
template <bool REGULAR>
inline ptrdiff_t column3(const PatchGeometry& g, int dx)
{
    return 3 * (ptrdiff_t)(REGULAR ? g.col0 + dx : neighbourhoodColumn(g, dx));
}

struct L2Row3 {
    const float* a;    // image-1 sample of offset dx = 0
    const float* top;  // top row of the neighbourhoods in padded image 2
    ptrdiff_t stride2;
    __m256 wx, fx, wy, fy;
};

// The squared differences of the samples at offsets dxLow and dxHigh, in
// channels 0 to 2 of the low and the high lane (the fourth float of each
// lane: ignored).
template <bool REGULAR>
inline __m256 squares3(const PatchGeometry& g, const L2Row3& r, int dxLow, int dxHigh)
{
    const float* t = r.top + column3<REGULAR>(g, dxLow);
    const ptrdiff_t second = r.top + column3<REGULAR>(g, dxHigh) - t;
    const float* d = t + r.stride2;
    const __m256 b = bilinear(twoPixels(t, second), twoPixels(t + 3, second), twoPixels(d, second),
                              twoPixels(d + 3, second), r.wx, r.fx, r.wy, r.fy);
    const __m256 diff = _mm256_sub_ps(twoPixels(r.a + 3 * (ptrdiff_t)dxLow, 3 * (ptrdiff_t)(dxHigh - dxLow)), b);
    return _mm256_mul_ps(diff, diff);
}

// Adds the distances of the samples j0 to j0 + 7 of a row to cost in
// order; FULL false: only the first `count`, the others repeat the row's
// last sample and are not added. ((0 + s0) + s1) + s2 is (s0 + s1) + s2: a
// square is +0 or more, or NaN.
template <bool REGULAR, bool FULL>
inline float addDistances3(const PatchGeometry& g, const L2Row3& r, float cost, int j0, int count)
{
    __m256 s[4];
    for (int k = 0; k < 4; ++k) {
        const int low = FULL ? j0 + k : std::min(j0 + k, g.samples - 1);
        const int high = FULL ? j0 + k + 4 : std::min(j0 + k + 4, g.samples - 1);
        s[k] = squares3<REGULAR>(g, r, low * g.step, high * g.step);
    }
    const __m256 t0 = _mm256_unpacklo_ps(s[0], s[1]), t1 = _mm256_unpackhi_ps(s[0], s[1]);
    const __m256 t2 = _mm256_unpacklo_ps(s[2], s[3]), t3 = _mm256_unpackhi_ps(s[2], s[3]);
    const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44), c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44);
    alignas(32) float dist[8];
    _mm256_store_ps(dist, _mm256_sqrt_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), c2)));
    for (int l = 0; l < (FULL ? 8 : count); ++l)
        cost += dist[l];
    return cost;
}

// The geometry is copied: stores of vectors may alias anything, and the
// copy's fields can stay in registers.
template <bool REGULAR>
float l2Cost3(const PatchGeometry& geometry)
{
    const PatchGeometry g = geometry;
    L2Row3 r;
    r.stride2 = g.stride2;
    r.wx = _mm256_set1_ps(g.wx), r.fx = _mm256_set1_ps(g.fx);
    r.wy = _mm256_set1_ps(g.wy), r.fy = _mm256_set1_ps(g.fy);
    const int full = g.samples / 8 * 8;
    float cost = 0;
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        r.a = sample1<3>(g, dy, 0);
        r.top = topRow(g, dy);
        for (int j0 = 0; j0 < full; j0 += 8)
            cost = addDistances3<REGULAR, true>(g, r, cost, j0, 8);
        if (full < g.samples)
            cost = addDistances3<REGULAR, false>(g, r, cost, full, g.samples - full);
    }
    return cost;
}

// Whether the 128-bit loads of l2Cost3 stay inside image 2's buffer: the
// last sample's right neighbour in the bottom row, read one float past.
bool l2Cost3Fits(const PatchGeometry& g)
{
    const int last = (g.samples - 1) * g.step;
    return g.end2 - (neighbourhood<3>(g, last, last) + g.stride2) > 6;
}

// ---------------------------------------------------------------------------
// L2 of 30-channel images, in the way of the AVX-512 kernel with 8 lanes: a
// sample's channels are four vectors, the last masked to 6 lanes, and the
// distances are summed in blocks of 8 samples (distanceSum.h).

const int kL2Channels = 30;

struct L2Weights8 {
    __m256 wx, fx, wy, fy;
};

struct Pixel30 {
    __m256 v[4];  // channels 0-7, 8-15, 16-23, and 24-29 followed by two zeros
};

inline Pixel30 load30(const float* p, __m256i last)
{
    return {{_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _mm256_loadu_ps(p + 16), _mm256_maskload_ps(p + 24, last)}};
}

// Transposes the 8 x 8 matrix whose rows are m[0 .. 7].
inline void transpose8(__m256* m)
{
    __m256 t[8], u[8];
    for (int r = 0; r < 8; r += 2) {
        t[r] = _mm256_unpacklo_ps(m[r], m[r + 1]);
        t[r + 1] = _mm256_unpackhi_ps(m[r], m[r + 1]);
    }
    for (int r = 0; r < 8; r += 4) {
        u[r] = _mm256_shuffle_ps(t[r], t[r + 2], 0x44);
        u[r + 1] = _mm256_shuffle_ps(t[r], t[r + 2], 0xEE);
        u[r + 2] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0x44);
        u[r + 3] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0xEE);
    }
    for (int r = 0; r < 4; ++r) {
        m[r] = _mm256_permute2f128_ps(u[r], u[r + 4], 0x20);
        m[r + 4] = _mm256_permute2f128_ps(u[r], u[r + 4], 0x31);
    }
}

struct Lanes8 {
    using V = __m256;
    static const int kLanes = 8;
    static void transpose(__m256* m) { transpose8(m); }
    static __m256 sqrt(__m256 v) { return _mm256_sqrt_ps(v); }
};

// Writes the sample's squared differences to `out`.
inline void putSquares(float* out, const Pixel30& a, const Pixel30& b)
{
    for (int q = 0; q < 4; ++q) {
        const __m256 diff = _mm256_sub_ps(a.v[q], b.v[q]);
        _mm256_store_ps(out + 8 * q, _mm256_mul_ps(diff, diff));
    }
}

inline Pixel30 bilinear30(const float* t, ptrdiff_t stride, const L2Weights8& w, __m256i last)
{
    const Pixel30 t0 = load30(t, last), t1 = load30(t + kL2Channels, last);
    const Pixel30 b0 = load30(t + stride, last), b1 = load30(t + stride + kL2Channels, last);
    Pixel30 b;
    for (int q = 0; q < 4; ++q)
        b.v[q] = bilinear(t0.v[q], t1.v[q], b0.v[q], b1.v[q], w.wx, w.fx, w.wy, w.fy);
    return b;
}

float l2Cost30(const PatchGeometry& g)
{
    const L2Weights8 w{_mm256_set1_ps(g.wx), _mm256_set1_ps(g.fx), _mm256_set1_ps(g.wy), _mm256_set1_ps(g.fy)};
    const __m256i last = firstLanes(kL2Channels - 24);
    const ptrdiff_t stride2 = g.stride2;
    return sampledDistances<Lanes8, kL2Channels>(g, [&](float* out, const float* a, const float* t) {
        putSquares(out, load30(a, last), bilinear30(t, stride2, w, last));
    });
}

float l2(const PatchGeometry& g)
{
    if (g.cn == kL2Channels)
        return l2Cost30(g);
    if (g.cn == 3 && l2Cost3Fits(g))
        return regularColumns(g) ? l2Cost3<true>(g) : l2Cost3<false>(g);
    return genericL2(g);
}

}  // namespace

const CostKernels kAvx2Kernels = {KernelSet::Avx2, l2, genericNcc, census};
