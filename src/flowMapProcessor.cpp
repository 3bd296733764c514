/*
 * Prepares per-option flow and error maps and turns a pixel and a target position into a matching
 * cost. Scoring runs through compare(), which rejects targets outside image 2, packs pointers,
 * strides and bilinear weights into a PatchGeometry and hands that to the active kernel for the
 * chosen method. noticeFlow() and recalculateError() both score this way, adding the pixel's own
 * coordinates to the displacement first. The constructor leaves the sampling step
 * _matching_options at 0 and compare() asserts that it is positive, so it must be set before
 * anything is scored.
 */
#include "flowMapProcessor.h"
#include "parallelImage.h"

#include "costKernels.h"

#include <opencv2/imgproc.hpp>

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <math.h>

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// The geometry of the cost of pixel (x, y) of image 1 against (x2, y2), a
// position inside image 2.
PatchGeometry patchGeometry(const cv::Mat& padded1, const cv::Mat& padded2, int x, int y, float x2,
                            float y2, int step, int radius, int patchSize)
{
    PatchGeometry g;
    g.cn = padded1.channels();
    g.stride1 = (ptrdiff_t)(padded1.step[0] / sizeof(float));
    g.stride2 = (ptrdiff_t)(padded2.step[0] / sizeof(float));
    // The padding shifts image 1 by radius in both directions, so padded pixel (x, y) is the
    // top-left corner of the patch centred on (x, y).
    g.patch1 = padded1.ptr<float>(y) + (ptrdiff_t)x * g.cn;
    g.padded2 = padded2.ptr<float>(0);
    g.end1 = (const float*)padded1.dataend;
    g.end2 = (const float*)padded2.dataend;
    g.step = step;
    // Rounds up so that the first column always counts: a patch of 7 at step 2 gives 4 samples, at
    // offsets 0, 2, 4 and 6.
    g.samples = (patchSize + step - 1) / step;
    g.radius = radius;
    g.patchSize = patchSize;
    g.x2 = x2;
    g.y2 = y2;
    g.rowLimit = padded2.rows - 2;
    g.colLimit = padded2.cols - 2;
    // Truncation equals floor here because compare() lets no negative position through; x2 = 12.25
    // gives fx 0.25 and wx 0.75.
    g.fx = x2 - (float)(int)x2;
    g.fy = y2 - (float)(int)y2;
    g.wx = 1 - g.fx;
    g.wy = 1 - g.fy;
    g.col0 = neighbourhoodColumn(g, 0);
    return g;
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
    // The maps and the padded images (cv::copyMakeBorder with
    // BORDER_REPLICATE) are written by all threads at once.
    ImageJobs images;
    _flows.resize(_options);
    _errors.resize(_options);
    for (int i = 0; i < _options; ++i) {
        _flows[i].create(_img1.rows, _img1.cols);
        images.fill(_flows[i], cv::Scalar(kInf, kInf));
        _errors[i].create(_img1.rows, _img1.cols);
        images.fill(_errors[i], cv::Scalar(FLT_MAX));
    }
    assert(_options>0);
    // The extra pixel below and right serves the bilinear read: with 100 columns and radius 3, x2
    // = 99.5 reaches column 103, the last padded one.
    images.pad(_img1, _padded1, radius, radius + 1, radius, radius + 1);
    images.pad(_img2, _padded2, radius, radius + 1, radius, radius + 1);
    images.run();
    connectBaseTo(0, false);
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
        // Assigning a cv::Mat shares its pixels, so later writes through either map show in the
        // other.
        _error = _errors[index];
        _flow = _flows[index];
    }
}

void FlowMapProcessor::recalculateError(int index)
{
    assert(index < _options && "recalculateError: no such option");
    // These headers share the members' pixels, so the results land in the maps themselves.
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
    // Infinite vectors also end here, since x + inf is not below the width.
    if (x2 < 0 || y2 < 0 || y2 >= (float)_img2.rows || x2 >= (float)_img2.cols || isnan(y2))
        return FLT_MAX;

    const int method = _matching_method;
    if (method != NCC && method != CENSUS && method != L2)
        assert(0 && "Wrong matching method");
    assert(_matching_options);
    assert(_matching_options > 0 && "the sampling step must be positive");

    const PatchGeometry g = patchGeometry(_padded1, _padded2, x, y, x2, y2, _matching_options, _radius,
                                          _patch_size);
    const CostKernels& kernels = activeCostKernels();
    if (method == CENSUS)
        return kernels.census(g);
    if (method == L2)
        return kernels.l2(g);
    return kernels.ncc(g);
}

bool FlowMapProcessor::noticeFlow(int& x, int& y, cv::Vec<float, 2> flow)
{
    cv::Vec2f& stored = _flows[0](y, x);
    // An untouched pixel holds (inf, inf), which equals itself, so an invalid candidate returns
    // here unscored.
    if (flow[0] == stored[0] && flow[1] == stored[1])
        return false;
    const float cost = compare(x, y, (float)x + flow[0], (float)y + flow[1]);
    float& error = _errors[0](y, x);
    // Ties replace the stored vector, while a NaN cost fails the comparison and changes nothing.
    if (cost <= error) {
        error = cost;
        stored = flow;
        return true;
    }
    return false;
}
