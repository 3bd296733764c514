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

namespace {

template <class Lanes, int CHANNELS>
class DistanceSum {
public:
    using V = typename Lanes::V;
    static const int kLanes = Lanes::kLanes;
    // Floats per sample in the block: the channels, then room up to whole
    // vectors.
    static const int kRow = (CHANNELS + kLanes - 1) / kLanes * kLanes;

    // Where the squared differences of the next sample go: kRow floats,
    // aligned for V, of which the first CHANNELS count.
    float* next() { return block_ + count_ * kRow; }

    // Takes the sample written at next().
    void push()
    {
        if (++count_ == kLanes) {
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
        V d = {};
        for (int c0 = 0; c0 < CHANNELS; c0 += kLanes) {
            V m[kLanes];
            for (int l = 0; l < kLanes; ++l)
                m[l] = l < count_ ? *reinterpret_cast<const V*>(block_ + l * kRow + c0) : V{};
            Lanes::transpose(m);
            const int channels = CHANNELS - c0 < kLanes ? CHANNELS - c0 : kLanes;
            for (int c = 0; c < channels; ++c)
                d += m[c];
        }
        alignas(sizeof(V)) float dist[kLanes];
        *reinterpret_cast<V*>(dist) = Lanes::sqrt(d);
        float cost = cost_;
        for (int l = 0; l < count_; ++l)
            cost += dist[l];
        cost_ = cost;
    }

    alignas(sizeof(V)) float block_[kLanes * kRow];
    int count_ = 0;
    float cost_ = 0;
};

}  // namespace
