// The flow pipeline.
//
// Constructing a Nimbrel computes the raw flow map from image 1 to image 2
// over the scale steps 2^k, 2^(k-1), ..., 1 (_fields[1]). genFiltered then
// computes, once each and only when asked, the backward flow maps of patch
// radius r (_fields[2]) and r2 (_fields[3]), and makes the filtered flow map
// (_fields[0]): a copy of the raw map after forward-backward consistency
// checks and the region filter, removed vectors set to (+inf, +inf).
// getEpicMatches picks at most one reliable match per 3x3 cell of it.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

class Nimbrel {
public:
    // img1, img2: the descriptor images of the kd-tree initialisation (three
    // float channels). features1, features2: the images the matching cost
    // compares, or empty to compare img1 and img2. method: a
    // FlowMapProcessor::MATCHING_METHOD value. All images have one size, and
    // 2^k (0 <= k <= 30) is smaller than both of its sides; a call that
    // breaks this fails an assertion that names the fault before any work.
    // An empty image with an empty feature image is left to cv::resize,
    // whose exception passes through after the progress line.
    Nimbrel(cv::Mat img1, cv::Mat img2, int r, int r2, int method, cv::Mat features1,
            cv::Mat features2, int k);

    // Prints the progress line and runs the scale levels from maxScale down
    // to 1; returns the flow map from img1 to img2.
    static cv::Mat2f genNimbrel(cv::Mat img1, cv::Mat img2, int r, int maxScale, int method,
                                cv::Mat features1, cv::Mat features2);

    // One scale level: blurs the feature images at `step`, initialises from
    // the kd-tree (empty `flow`) or refines `flow` in place, and returns it.
    static cv::Mat2f propagateScale(int step, int r, cv::Mat img1, cv::Mat img2, int method,
                                    cv::Mat2f flow, cv::Mat features1, cv::Mat features2);

    // Filter flags: bit 0 checks against _fields[2], bit 1 against
    // _fields[3] (off when r2 is 0). The region filter always runs.
    // Returns a header of _fields[0].
    cv::Mat2f genFiltered(float epsilon, float s, int flags);

    // Sets every pixel of `flow` whose target has no backward vector in the
    // 2x2 cells around it that leads back within epsilon to (+inf, +inf);
    // adds the smallest distance, or 10, to `cost` (if not empty). `back`,
    // and `cost` when given, must cover `flow`.
    void forwardBackwardInconsisitencies(cv::Mat2f& flow, cv::Mat2f back, float epsilon,
                                         cv::Mat1f cost);

    // Erases 4-connected regions of similar vectors that border removed
    // vectors (with close reference vectors) and hold fewer than minSize
    // pixels.
    void regionFilter(cv::Mat2f flow, cv::Mat2f ref, float minSize, float maxDiff);

    // At most one match (x1, y1, x2, y2) per full 3x3 cell: its valid pixel
    // of lowest cost, if the cell has minValid valid pixels and that cost is
    // at most 10000.
    std::vector<float> sparseMatchesList(cv::Mat2f flow, cv::Mat1f cost, int minValid);

    // sparseMatchesList of the filtered flow map and the consistency cost
    // map; genFiltered must have run. An empty list is an ordinary result.
    std::vector<float> getEpicMatches(int minValid);

    cv::Mat1f _consistency_cost;
    cv::Mat2f _fields[4];
    int _patch_radius;
    int _patch_radius2;
    int _k;
    int _max_scale;
    cv::Mat _image1;
    cv::Mat _image2;
    cv::Mat _features1;
    cv::Mat _features2;
    int _matching_method;
};
