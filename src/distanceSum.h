// The L2 cost's sum of distances for kernels that compute the squared
// differences of one sample at a time, in vectors of Lanes::kLanes floats.
// The channel sums must run in channel order, so the squares of kLanes
// samples collect in a small block whose transpose puts one sample in each
// lane: the sums are then one vector add per channel, in order, and the
// square roots one vector op; the distances are added one by one in sample
// order.
//
// Lanes: the vector type V (with + and zero initialisation lane by lane),
// kLanes, transpose(V* rows) of a kLanes x kLanes matrix and sqrt(V).
// Internal linkage: each kernel unit compiles it for its own instruction
// set.
#pragma once

#include "patchGeometry.h"

namespace {

template <class Lanes, int CHANNELS>
class DistanceSum {
public:
    using V = typename Lanes::V;
    static const int kLanes = Lanes::kLanes;
    // Floats per sample in the block: the channels, then room up to whole
    // vectors.
    static const int kRow = (CHANNELS + kLanes - 1) / kLanes * kLanes;

    // Where the squared differences of sample k (0 to kLanes - 1) of the
    // block go: kRow floats, aligned for V, of which the first CHANNELS
    // count. The caller counts the samples in a local variable: stores of
    // vectors may alias anything, so a count kept here would go through
    // memory at every sample.
    float* row(int k) { return block_ + k * kRow; }

    // Adds the distances of the block's first `count` samples to the total,
    // in sample order; the block is then free again. Rows past `count` are
    // not read.
    void add(int count)
    {
        if (count == 0)
            return;
        V d = {};
        for (int c0 = 0; c0 < CHANNELS; c0 += kLanes) {
            V m[kLanes];
            for (int l = 0; l < kLanes; ++l)
                m[l] = l < count ? *reinterpret_cast<const V*>(block_ + l * kRow + c0) : V{};
            Lanes::transpose(m);
            const int channels = CHANNELS - c0 < kLanes ? CHANNELS - c0 : kLanes;
            for (int c = 0; c < channels; ++c)
                d += m[c];
        }
        alignas(sizeof(V)) float dist[kLanes];
        *reinterpret_cast<V*>(dist) = Lanes::sqrt(d);
        float cost = cost_;
        for (int l = 0; l < count; ++l)
            cost += dist[l];
        cost_ = cost;
    }

    float total() const { return cost_; }

private:
    alignas(sizeof(V)) float block_[kLanes * kRow];
    float cost_ = 0;
};

// The L2 cost of a patch of CHANNELS channels whose samples each read
// their own 2 x 2 neighbourhood, so that only sampled pixels are read, at
// any step and whatever the rounding of the columns. putSquares(out, a, t)
// writes the squared differences of the sample whose image-1 pixel is at a
// and whose neighbourhood has its top-left pixel at t. The geometry is
// taken by value: stores of vectors may alias anything, and the copy's
// fields can stay in registers. Always inlined: as a function of its own
// the kernel measured 10 % slower.
template <class Lanes, int CHANNELS, class PutSquares>
__attribute__((always_inline)) inline float sampledDistances(const PatchGeometry g, PutSquares&& putSquares)
{
    DistanceSum<Lanes, CHANNELS> sum;
    int k = 0;  // samples in sum's block
    for (int i = 0; i < g.samples; ++i) {
        const int dy = i * g.step;
        const float* a = sample1<CHANNELS>(g, dy, 0);
        const float* top = topRow(g, dy);
        for (int j = 0; j < g.samples; ++j) {
            const int dx = j * g.step;
            putSquares(sum.row(k), a + (ptrdiff_t)dx * CHANNELS, top + (ptrdiff_t)neighbourhoodColumn(g, dx) * CHANNELS);
            if (++k == sum.kLanes) {
                sum.add(k);
                k = 0;
            }
        }
    }
    sum.add(k);
    return sum.total();
}

}  // namespace
