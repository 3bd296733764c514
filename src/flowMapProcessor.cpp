#include "flowMapProcessor.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <math.h>

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// compare() works through a patch one sample row at a time. A row's samples
// are gathered into buffers of at most kRowFloats floats (sample count x
// channels); longer rows are processed in chunks of whole samples.
const int kRowFloats = 1024;

// Where the samples of one patch row lie: for the k-th float of the row
// (sample k / cn, channel k % cn), the offset of its image-1 value in a
// _padded1 row and of its top-left bilinear neighbour in a _padded2 row.
// `contiguous` is set when both offsets are k plus a constant, which lets the
// sampling loops read the rows as plain arrays.
struct RowLayout {
    int count = 0;  // floats in the row (samples x channels)
    bool contiguous = false;
    int base1 = 0;
    int base2 = 0;
    int off1[kRowFloats];
    int off2[kRowFloats];
};

// Fills `layout` for the samples j0 .. j1 - 1 (dx = j * step) of a patch at
// image-1 column x and image-2 position x2 (padded coordinates).
void layRow(RowLayout& layout, int j0, int j1, int step, int cn, int x, float x2, int colLimit)
{
    bool contiguous = step == 1;
    int k = 0;
    const int col0First = std::min((int)((float)(j0 * step) + x2), colLimit);
    for (int j = j0; j < j1; ++j) {
        const int dx = j * step;
        const int col0 = std::min((int)((float)dx + x2), colLimit);
        contiguous = contiguous && col0 == col0First + (j - j0);
        for (int c = 0; c < cn; ++c, ++k) {
            layout.off1[k] = (x + dx) * cn + c;
            layout.off2[k] = col0 * cn + c;
        }
    }
    layout.count = k;
    layout.contiguous = contiguous;
    layout.base1 = (x + j0 * step) * cn;
    layout.base2 = col0First * cn;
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

// Samples one patch row: a[k] from the _padded1 row `row1`, b[k] bilinear
// from the _padded2 rows `top` and `bottom`.
void sampleRow(const RowLayout& layout, const float* row1, const float* top, const float* bottom,
               int cn, float fx, float wx, float fy, float wy, float* a, float* b)
{
    const int n = layout.count;
    if (layout.contiguous) {
        const float* p1 = row1 + layout.base1;
        const float* t = top + layout.base2;
        const float* d = bottom + layout.base2;
        for (int k = 0; k < n; ++k) {
            a[k] = p1[k];
            b[k] = (t[k] * wx + t[k + cn] * fx) * wy + (d[k] * wx + d[k + cn] * fx) * fy;
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const int o = layout.off2[k];
            a[k] = row1[layout.off1[k]];
            b[k] = (top[o] * wx + top[o + cn] * fx) * wy + (bottom[o] * wx + bottom[o + cn] * fx) * fy;
        }
    }
}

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
    cv::copyMakeBorder(_img1, _padded1, radius, radius + 1, radius, radius + 1, cv::BORDER_REPLICATE);
    cv::copyMakeBorder(_img2, _padded2, radius, radius + 1, radius, radius + 1, cv::BORDER_REPLICATE);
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

    const float fx = x2 - (float)(int)x2;
    const float fy = y2 - (float)(int)y2;
    const float wx = 1 - fx;
    const float wy = 1 - fy;

    const int method = _matching_method;
    if (method != NCC && method != CENSUS && method != L2)
        assert(0 && "Wrong matching method");

    const int R = _radius;
    const int P = _patch_size;
    const int cn = _channels;
    const int step = _matching_options;
    const float invN = 1.0f / (float)(P * P * cn);
    assert(_matching_options);
    assert(step > 0 && "the sampling step must be positive");

    const int samples = (P + step - 1) / step;
    const int rowLimit = _padded2.rows - 2;
    const int colLimit = _padded2.cols - 2;
    const float* base1 = _padded1.ptr<float>(0);
    const float* base2 = _padded2.ptr<float>(0);
    const size_t stride1 = _padded1.step1();
    const size_t stride2 = _padded2.step1();

    // Image-2 value at padded row `row`, column `col` before limiting.
    auto sample2 = [&](int row, int col, int c) {
        row = std::min(row, rowLimit);
        col = std::min(col, colLimit);
        const float* top = base2 + row * stride2 + col * cn + c;
        return bilinear(top, top + stride2, cn, fx, wx, fy, wy);
    };

    // Census centres, repeated per sample so that the bit loops run over
    // plain arrays.
    float centre1[kRowFloats];
    float centre2[kRowFloats];
    const int chunk = std::max(1, std::min(samples, kRowFloats / cn));
    if (method == CENSUS) {
        const float* c1 = base1 + (y + R) * stride1 + (x + R) * cn;
        const int r0 = (int)((float)R + y2);
        const int c0 = (int)((float)R + x2);
        for (int k = 0; k < chunk * cn; ++k) {
            centre1[k] = c1[k % cn];
            centre2[k] = sample2(r0, c0, k % cn);
        }
    }

    RowLayout layout;
    float a[kRowFloats];
    float b[kRowFloats];
    const bool oneChunk = chunk == samples;
    if (oneChunk)
        layRow(layout, 0, samples, step, cn, x, x2, colLimit);

    int censusDiffs = 0;
    float l2 = 0;
    float sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int i = 0; i < samples; ++i) {
        const int dy = i * step;
        const int row0 = std::min((int)((float)dy + y2), rowLimit);
        const float* row1 = base1 + (y + dy) * stride1;
        const float* top = base2 + row0 * stride2;
        for (int j0 = 0; j0 < samples; j0 += chunk) {
            if (!oneChunk)
                layRow(layout, j0, std::min(samples, j0 + chunk), step, cn, x, x2, colLimit);
            sampleRow(layout, row1, top, top + stride2, cn, fx, wx, fy, wy, a, b);
            const int n = layout.count;
            if (method == CENSUS) {
                for (int k = 0; k < n; ++k)
                    censusDiffs += (centre1[k] > a[k]) != (centre2[k] > b[k]);
            } else if (method == L2) {
                for (int k = 0; k < n; k += cn) {
                    float d = 0;
                    for (int c = 0; c < cn; ++c) {
                        const float diff = a[k + c] - b[k + c];
                        d += diff * diff;
                    }
                    l2 += std::sqrt(d);
                }
            } else {
                for (int k = 0; k < n; ++k) {
                    sa += a[k];
                    sb += b[k];
                    saa += a[k] * a[k];
                    sbb += b[k] * b[k];
                    sab += a[k] * b[k];
                }
            }
        }
    }
    if (method == CENSUS)
        return (float)censusDiffs;
    if (method == L2)
        return l2;
    return 1 - (sab - invN * (sa * sb)) / std::sqrt((saa - (sa * sa) * invN) * (sbb - (sb * sb) * invN));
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
