// The AVX2 kernel set: census on three channels and L2 on 3 and 30
// channels of their own, the generic code for the rest. Compiled with AVX2;
// runs only where the processor has it (costKernels.cpp).
#include "costKernels.h"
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
    const float* topRow(int dy) const
    {
        return g.padded2 + neighbourhoodRow(g, dy) * g.stride2 + (ptrdiff_t)g.col0 * 3;
    }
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
        const float* t = k.topRow(dy);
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
        const float* t = k.topRow(dy);
        for (int q = 0; q < pairs; ++q, a += 2 * s, t += 2 * s)
            diffs = countPair(k, diffs, a, t, s, bothValid, c1, c2);
        if (g.samples % 2)
            diffs = countPair(k, diffs, a, t, 0, firstValid, c1, c2);
    }
    return (float)laneSum(diffs);
}

float census(const PatchGeometry& g)
{
    if (g.cn != 3 || !g.regular)
        return genericCensus(g);
    const Census3 k = census3Setup(g);
    if (g.step <= 2)
        return g.step == 1 ? census3Consecutive<1>(k) : census3Consecutive<2>(k);
    // The strided loads read one float past the last sample's right
    // neighbour in the bottom row: fine unless that is the buffer's end.
    const float* lastRow = k.topRow((g.samples - 1) * g.step) + g.stride2;
    if (g.end2 - lastRow <= (ptrdiff_t)(g.samples - 1) * 3 * g.step + 7)
        return genericCensus(g);
    return census3Strided(k);
}

// ---------------------------------------------------------------------------
// L2 of three-channel images: only the sampled pixels are read, one 128-bit
// vector per pixel (its three channels and one float past them), at any
// step and whatever the rounding of the columns. Four samples' squared
// differences, transposed, give their channel sums as two vector adds in
// channel order; the distances are then added one by one in sample order.

struct L2Weights4 {
    __m128 wx, fx, wy, fy;
};

// The squared differences of sample (dy, dx), channels 0 to 2 (lane 3:
// ignored).
inline __m128 squares3(const PatchGeometry& g, const L2Weights4& w, int dy, int dx)
{
    const float* t = neighbourhood(g, dy, dx);
    const float* d = t + g.stride2;
    const __m128 b = bilinear(_mm_loadu_ps(t), _mm_loadu_ps(t + 3), _mm_loadu_ps(d), _mm_loadu_ps(d + 3), w.wx, w.fx,
                              w.wy, w.fy);
    const __m128 diff = _mm_sub_ps(_mm_loadu_ps(sample1(g, dy, dx)), b);
    return _mm_mul_ps(diff, diff);
}

// Adds the distances of `count` (1 to 4) samples, given as their squared
// differences, to cost in order. ((0 + s0) + s1) + s2 is (s0 + s1) + s2: a
// square is +0 or more, or NaN.
inline float addDistances(float cost, __m128 s0, __m128 s1, __m128 s2, __m128 s3, int count)
{
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    alignas(16) float dist[4];
    _mm_store_ps(dist, _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(s0, s1), s2)));
    for (int l = 0; l < count; ++l)
        cost += dist[l];
    return cost;
}

float l2Cost3(const PatchGeometry& g)
{
    const L2Weights4 w{_mm_set1_ps(g.wx), _mm_set1_ps(g.fx), _mm_set1_ps(g.wy), _mm_set1_ps(g.fy)};
    const int quads = g.samples / 4, rest = g.samples % 4;
    float cost = 0;
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        int j = 0;
        for (int q = 0; q < quads; ++q, j += 4)
            cost = addDistances(cost, squares3(g, w, dy, j * g.step), squares3(g, w, dy, (j + 1) * g.step),
                                squares3(g, w, dy, (j + 2) * g.step), squares3(g, w, dy, (j + 3) * g.step), 4);
        if (rest) {
            __m128 s[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
            for (int l = 0; l < rest; ++l)
                s[l] = squares3(g, w, dy, (j + l) * g.step);
            cost = addDistances(cost, s[0], s[1], s[2], _mm_setzero_ps(), rest);
        }
    }
    return cost;
}

// Whether the 128-bit loads of l2Cost3 stay inside image 2's buffer: the
// last sample's right neighbour in the bottom row, read one float past.
bool l2Cost3Fits(const PatchGeometry& g)
{
    const int last = (g.samples - 1) * g.step;
    return g.end2 - (neighbourhood(g, last, last) + g.stride2) > 6;
}

// ---------------------------------------------------------------------------
// L2 of 30-channel images, in the way of the AVX-512 kernel with 8 lanes: a
// sample's channels are four vectors, the last masked to 6 lanes; the
// squared differences of 8 samples collect in a block whose 8 x 8
// transposes put one sample in each lane, for sums in channel order.

const int kL2Channels = 30;
const int kL2Row = 32;  // floats per sample in a block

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

// Sums the distances of the samples in sampling order; as the AVX-512
// kernel's, with blocks of 8 samples.
class L2Sum8 {
public:
    void add(const float* a, const Pixel30& b, __m256i last)
    {
        const Pixel30 v = load30(a, last);
        float* out = block_ + count_ * kL2Row;
        for (int q = 0; q < 4; ++q) {
            const __m256 diff = _mm256_sub_ps(v.v[q], b.v[q]);
            _mm256_store_ps(out + 8 * q, _mm256_mul_ps(diff, diff));
        }
        if (++count_ == 8) {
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
        __m256 d = _mm256_setzero_ps();
        for (int c0 = 0; c0 < kL2Channels; c0 += 8) {
            __m256 m[8];
            for (int l = 0; l < 8; ++l)
                m[l] = l < count_ ? _mm256_load_ps(block_ + l * kL2Row + c0) : _mm256_setzero_ps();
            transpose8(m);
            const int channels = std::min(8, kL2Channels - c0);
            for (int c = 0; c < channels; ++c)
                d = _mm256_add_ps(d, m[c]);
        }
        alignas(32) float dist[8];
        _mm256_store_ps(dist, _mm256_sqrt_ps(d));
        float cost = cost_;
        for (int l = 0; l < count_; ++l)
            cost += dist[l];
        cost_ = cost;
    }

    alignas(32) float block_[8 * kL2Row];
    int count_ = 0;
    float cost_ = 0;
};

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
    L2Sum8 sum;
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        for (int j = 0; j < g.samples; ++j) {
            const int dx = j * g.step;
            sum.add(sample1(g, dy, dx), bilinear30(neighbourhood(g, dy, dx), g.stride2, w, last), last);
        }
    }
    return sum.total();
}

float l2(const PatchGeometry& g)
{
    if (g.cn == kL2Channels)
        return l2Cost30(g);
    if (g.cn == 3 && l2Cost3Fits(g))
        return l2Cost3(g);
    return genericL2(g);
}

}  // namespace

const CostKernels kAvx2Kernels = {KernelSet::Avx2, l2, genericNcc, census};
