#include "Nimbrel.h"

#include "KD_Patchmatch.h"

#include <opencv2/imgproc.hpp>

#include <cassert>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// What a pixel's consistency cost grows by when it fails a check.
const float kFailedCheckCost = 10.0f;
// The region filter of genFiltered: largest difference, in either component
// of the reference vectors, at which an invalid neighbour makes a pixel a seed.
const float kSeedMaxDiff = 3.0f;

// The sparse match list: one match per full cell of kCellSize x kCellSize
// pixels. A cell's running minimum of the cost starts at kCellCostStart, and
// a cell whose lowest valid cost is above kMaxMatchCost gives no match.
const int kCellSize = 3;
const float kCellCostStart = 1000000.0f;
const float kMaxMatchCost = 10000.0f;

bool isInvalid(const cv::Vec2f& v)
{
    return v[0] > FLT_MAX;
}

// The image that stands for a missing feature image.
cv::Mat orImage(const cv::Mat& features, const cv::Mat& image)
{
    return features.empty() ? image : features;
}

// What every scale level needs of its four images. An image that is empty
// together with its feature image is left to cv::resize, which rejects it
// with its own exception; every other mismatch would make the matcher read
// past the end of an image, so it ends the process here, before any work.
// Returns false when the empty-image case applies and nothing was checked.
bool assertImagesMatch(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& features1,
                       const cv::Mat& features2)
{
    const cv::Mat used1 = orImage(features1, img1);
    const cv::Mat used2 = orImage(features2, img2);
    if (used1.empty() || used2.empty())
        return false;
    assert(img1.size() == img2.size() && "image 1 and image 2 must have the same size");
    assert(img1.type() == img2.type() && "image 1 and image 2 must have the same type");
    assert(used1.size() == img1.size() && "feature image 1 must have the size of the images");
    assert(used2.size() == img1.size() && "feature image 2 must have the size of the images");
    assert(used1.type() == used2.type() && "the two feature images must have the same type");
    // A NaN or an infinity would reach the costs and the kd-tree, whose
    // comparisons assume ordered values.
    for (const cv::Mat* image : {&img1, &img2, &used1, &used2})
        assert(cv::checkRange(*image) && "the images must hold finite values (no NaN, no infinity)");
    return true;
}

// A propagation sweep needs at least two grid rows and two grid columns.
void assertStepFits(int step, const cv::Mat& img)
{
    assert(step >= 1 && "a scale step must be at least 1");
    assert(step < img.rows && step < img.cols &&
           "a scale step must be smaller than the rows and the columns of the images");
}

// Region growing and erasure of one regionFilter call. label: 0 not yet
// visited (or visited, valid and not taken), 1 invalid, 2 and above the
// region that took the pixel.
class RegionFilter {
public:
    RegionFilter(cv::Mat2f flow_) : flow(flow_), label(flow_.rows, flow_.cols, 0), clus(2) {}

    bool inside(int y, int x) const { return y >= 0 && y < flow.rows && x >= 0 && x < flow.cols; }

    // Takes (y, x) into region clus if it is reached at `depth` from a pixel
    // with vector w, then, depth first, whatever is reached from it (left,
    // up, right, down). Returns the number of pixels taken. The traversal
    // keeps its path in a heap stack, so a region of any size and the full
    // depth of 10000 need no thread stack.
    int growRegion(int y, int x, cv::Vec2f w, int depth);

    // Sets every pixel of region clus, which is 4-connected and holds (y, x),
    // to the invalid vector with label 1.
    void eraseRegion(int y, int x);

    cv::Mat2f flow;
    cv::Mat_<int> label;
    int clus;

private:
    struct Visit {
        int y;
        int x;
        int depth;
        int next;  // index into kNeighbours of the next neighbour to try
    };

    bool joins(int y, int x, const cv::Vec2f& w, int depth) const;
    void take(int y, int x);

    std::vector<Visit> _path;
};

const int kMaxDepth = 10000;
const float kSimilarity = 3.0f;  // squared distance to the predecessor's vector
const int kNeighbours[4][2] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}};  // (dy, dx): left, up, right, down

bool RegionFilter::joins(int y, int x, const cv::Vec2f& w, int depth) const
{
    if (label(y, x) != 0 || depth > kMaxDepth)
        return false;
    const cv::Vec2f f = flow(y, x);
    if (isInvalid(f))
        return false;
    const float du = w[0] - f[0];
    const float dv = w[1] - f[1];
    return !(du * du + dv * dv > kSimilarity);  // a NaN distance joins
}

void RegionFilter::take(int y, int x)
{
    assert(clus);
    label(y, x) = clus;
}

int RegionFilter::growRegion(int y, int x, cv::Vec2f w, int depth)
{
    if (!joins(y, x, w, depth))
        return 0;
    take(y, x);
    int count = 1;
    _path.assign(1, Visit{y, x, depth, 0});
    while (!_path.empty()) {
        Visit& top = _path.back();
        if (top.next == 4) {
            _path.pop_back();
            continue;
        }
        const int ny = top.y + kNeighbours[top.next][0];
        const int nx = top.x + kNeighbours[top.next][1];
        ++top.next;
        if (!inside(ny, nx))
            continue;
        const int nextDepth = top.depth + 1;
        if (joins(ny, nx, flow(top.y, top.x), nextDepth)) {
            take(ny, nx);
            ++count;
            _path.push_back(Visit{ny, nx, nextDepth, 0});  // invalidates `top`
        }
    }
    return count;
}

void RegionFilter::eraseRegion(int y, int x)
{
    std::vector<cv::Point> pending;
    auto erase = [&](int py, int px) {
        label(py, px) = 1;
        flow(py, px) = cv::Vec2f(kInf, kInf);
        pending.push_back(cv::Point(px, py));
    };
    erase(y, x);
    while (!pending.empty()) {
        const cv::Point p = pending.back();
        pending.pop_back();
        for (const auto& d : kNeighbours) {
            const int ny = p.y + d[0];
            const int nx = p.x + d[1];
            if (inside(ny, nx) && label(ny, nx) == clus)
                erase(ny, nx);
        }
    }
}

// p borders a removed pixel whose reference vector is close to p's own; with
// maxDiff 0 every pixel qualifies.
bool isSeed(const cv::Mat2f& flow, const cv::Mat2f& ref, int y, int x, float maxDiff)
{
    const cv::Vec2f r = ref(y, x);
    for (const auto& d : kNeighbours) {
        const int ny = y + d[0];
        const int nx = x + d[1];
        if (ny < 0 || ny >= flow.rows || nx < 0 || nx >= flow.cols || !isInvalid(flow(ny, nx)))
            continue;
        const cv::Vec2f rn = ref(ny, nx);
        if (std::fabs(r[0] - rn[0]) < maxDiff && std::fabs(r[1] - rn[1]) < maxDiff)
            return true;
    }
    return maxDiff == 0.0f;
}

// Whether the four cells around the target of `fw` from pixel (j, i) hold a
// backward vector that leads back closer than sqrt(limit); *best receives
// the smallest squared distance found.
bool isConsistent(const cv::Mat2f& back, int rows, int cols, int j, int i, const cv::Vec2f& fw,
                  float limit, float* best)
{
    const float tx = (float)i + fw[0];
    const float ty = (float)j + fw[1];
    // Only targets in (-2, cols) x (-2, rows) reach a cell inside the map;
    // the test also keeps NaN, infinite and huge targets from the conversion.
    if (!(tx > -2.0f && tx < (float)cols && ty > -2.0f && ty < (float)rows))
        return false;
    const int x0 = (int)tx;  // truncation toward zero
    const int y0 = (int)ty;
    bool passed = false;
    *best = limit;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            const int x = x0 + dx;
            const int y = y0 + dy;
            if (x < 0 || x >= cols || y < 0 || y >= rows)
                continue;
            const cv::Vec2f b = back(y, x);
            const float du = b[0] + fw[0];
            const float dv = b[1] + fw[1];
            const float d = du * du + dv * dv;
            if (d < *best) {
                *best = d;
                passed = true;
            }
        }
    }
    return passed;
}

}  // namespace

Nimbrel::Nimbrel(cv::Mat img1, cv::Mat img2, int r, int r2, int method, cv::Mat features1,
                 cv::Mat features2, int k)
{
    assert(k >= 0 && k <= 30 && "k must lie between 0 and 30");
    _patch_radius = r;
    _patch_radius2 = r2;
    _k = k;
    _image1 = img1;
    _image2 = img2;
    _max_scale = 1 << k;
    _matching_method = method;
    _features1 = orImage(features1, _image1);
    _features2 = orImage(features2, _image2);
    _fields[1] = genNimbrel(_image1, _image2, _patch_radius, _max_scale, _matching_method,
                            _features1, _features2);
}

cv::Mat2f Nimbrel::genNimbrel(cv::Mat img1, cv::Mat img2, int r, int maxScale, int method,
                              cv::Mat features1, cv::Mat features2)
{
    if (assertImagesMatch(img1, img2, features1, features2))
        assertStepFits(maxScale, img1);
    std::cout << "Generating Nimbrel..." << std::endl;
    cv::Mat2f flow =
        propagateScale(maxScale, r, img1, img2, method, cv::Mat2f(), features1, features2);
    for (int step = maxScale / 2; step > 0; step /= 2)
        flow = propagateScale(step, r, img1, img2, method, flow, features1, features2);
    return flow;
}

cv::Mat2f Nimbrel::propagateScale(int step, int r, cv::Mat img1, cv::Mat img2, int method,
                                  cv::Mat2f flow, cv::Mat features1, cv::Mat features2)
{
    if (assertImagesMatch(img1, img2, features1, features2)) {
        assertStepFits(step, img1);
        assert((flow.empty() || (flow.type() == CV_32FC2 && flow.size() == img1.size())) &&
               "a flow map to refine must be a CV_32FC2 map of the size of feature image 1");
    }
    features1 = orImage(features1, img1);
    features2 = orImage(features2, img2);

    // Low-pass filter at full resolution: area downsampling by 1/step, then
    // Lanczos upsampling of both to the size of feature image 1.
    const float f = 1.0f / (float)step;
    cv::Mat down1, down2, blurred1, blurred2;
    cv::resize(features1, down1, cv::Size(), f, f, cv::INTER_AREA);
    cv::resize(features2, down2, cv::Size(), f, f, cv::INTER_AREA);
    cv::resize(down1, blurred1, features1.size(), 0, 0, cv::INTER_LANCZOS4);
    cv::resize(down2, blurred2, features1.size(), 0, 0, cv::INTER_LANCZOS4);
    down1.release();
    down2.release();

    KD_Patchmatch matcher(blurred1, blurred2, 1, r * step, img1, img2, step >= 2 ? 8 : 4, r);
    matcher._matching_method = (FlowMapProcessor::MATCHING_METHOD)method;
    matcher._matching_options = step;
    if (flow.empty()) {
        matcher.calculateANNFlow(step);
    } else {
        matcher._flows[0] = flow;
        matcher.connectBaseTo(0, false);
        matcher.recalculateError(0);
    }
    matcher.autoPropagate(4, false, 0, (float)step, step);
    return matcher._flow;
}

cv::Mat2f Nimbrel::genFiltered(float epsilon, float s, int flags)
{
    if (_patch_radius2 == 0)
        flags &= ~2;
    if ((flags & 1) && _fields[2].empty())
        _fields[2] = genNimbrel(_image2, _image1, _patch_radius, _max_scale, _matching_method,
                                _features2, _features1);
    if ((flags & 2) && _fields[3].empty())
        _fields[3] = genNimbrel(_image2, _image1, _patch_radius2, _max_scale, _matching_method,
                                _features2, _features1);
    _fields[0] = _fields[1].clone();
    _consistency_cost = cv::Mat1f(_fields[0].rows, _fields[0].cols, 0.0f);
    if (flags & 1)
        forwardBackwardInconsisitencies(_fields[0], _fields[2], epsilon, _consistency_cost);
    if (flags & 2)
        forwardBackwardInconsisitencies(_fields[0], _fields[3], epsilon, _consistency_cost);
    regionFilter(_fields[0], _fields[1], s, kSeedMaxDiff);
    return _fields[0];
}

void Nimbrel::forwardBackwardInconsisitencies(cv::Mat2f& flow, cv::Mat2f back, float epsilon,
                                              cv::Mat1f cost)
{
    assert(back.rows >= flow.rows && back.cols >= flow.cols &&
           "the backward flow map must cover the flow map");
    assert((cost.empty() || (cost.rows >= flow.rows && cost.cols >= flow.cols)) &&
           "a consistency cost map must cover the flow map");
    const float limit = epsilon * epsilon;
    const bool withCost = !cost.empty();
    for (int j = 0; j < flow.rows; ++j) {
        for (int i = 0; i < flow.cols; ++i) {
            float best;
            if (isConsistent(back, flow.rows, flow.cols, j, i, flow(j, i), limit, &best)) {
                if (withCost)
                    cost(j, i) += std::sqrt(best);
            } else {
                flow(j, i) = cv::Vec2f(kInf, kInf);
                if (withCost)
                    cost(j, i) += kFailedCheckCost;
            }
        }
    }
}

void Nimbrel::regionFilter(cv::Mat2f flow, cv::Mat2f ref, float minSize, float maxDiff)
{
    RegionFilter filter(flow);
    for (int y = 0; y < flow.rows; ++y) {
        for (int x = 0; x < flow.cols; ++x) {
            if (isInvalid(flow(y, x)))
                filter.label(y, x) = 1;
            if (filter.label(y, x) != 0 || !isSeed(flow, ref, y, x, maxDiff))
                continue;
            const int n = filter.growRegion(y, x, flow(y, x), 0);
            if ((float)n < minSize)
                filter.eraseRegion(y, x);
            ++filter.clus;
        }
    }
}

std::vector<float> Nimbrel::sparseMatchesList(cv::Mat2f flow, cv::Mat1f cost, int minValid)
{
    assert(cost.size() == flow.size() &&
           "the cost map must have the size of the flow map (genFiltered makes both)");
    std::vector<float> matches;
    for (int ci = 0; ci + kCellSize <= flow.rows; ci += kCellSize) {
        for (int cj = 0; cj + kCellSize <= flow.cols; cj += kCellSize) {
            int count = 0;
            float best = kCellCostStart;
            int ip = -1;
            int jp = -1;
            for (int i = ci; i < ci + kCellSize; ++i) {
                for (int j = cj; j < cj + kCellSize; ++j) {
                    const bool valid = flow(i, j)[0] != kInf;
                    if (valid)
                        ++count;
                    if (best > cost(i, j) && valid) {
                        best = cost(i, j);
                        ip = i;
                        jp = j;
                    }
                }
            }
            if (best > kMaxMatchCost || count < minValid)
                continue;
            assert(flow ( ip,jp ) [0] != std::numeric_limits< float >::infinity());
            const float x1 = (float)jp;
            const float y1 = (float)ip;
            matches.push_back(x1);
            matches.push_back(y1);
            matches.push_back(x1 + flow(ip, jp)[0]);
            matches.push_back(y1 + flow(ip, jp)[1]);
        }
    }
    return matches;
}

std::vector<float> Nimbrel::getEpicMatches(int minValid)
{
    assert(!_fields[0].empty());
    return sparseMatchesList(_fields[0], _consistency_cost, minValid);
}
