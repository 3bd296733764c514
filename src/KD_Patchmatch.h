// PatchMatch matcher of one scale level.
//
// A FlowMapProcessor that also holds two descriptor images (query side and
// kd-tree side), their padded copies and a kd-tree over the 27-value patch
// descriptors of the second image. It initialises the grid pixels of the
// flow map from the kd-tree (calculateANNFlow), then improves them by
// dependency-ordered parallel propagation sweeps and random search
// (autoPropagate); every candidate goes to FlowMapProcessor::noticeFlow. The
// grid of step s is the pixels whose row and column are multiples of s.
#pragma once

#include "flowMapProcessor.h"
#include "kdtree.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <cassert>

// Process-wide generator of the random search: results 0 .. 32767 from a
// fixed start value, advanced under the unnamed critical section.
int fastrand();

class KD_Patchmatch : public FlowMapProcessor {
public:
    // fromKD / toKD: descriptor images of image 1 and 2 (three float channels,
    // padded here by kdPatchRadius, -1 meaning `radius`), or both empty to
    // describe the processor's own padded images. The caller sets
    // _matching_method and _matching_options before any cost.
    inline KD_Patchmatch(cv::Mat img1, cv::Mat img2, int options, int radius, cv::Mat fromKD,
                         cv::Mat toKD, int kdLeafSize, int kdPatchRadius)
        : FlowMapProcessor(img1, img2, options, radius, FlowMapProcessor::L2)
    {
        _propagationCount = 0;
        _kdLeafSize = kdLeafSize;
        _kdPatchRadius = kdPatchRadius == -1 ? radius : kdPatchRadius;
        if (!fromKD.empty()) {
            _fromKD = fromKD;
            _toKD = toKD;
            const int b = _kdPatchRadius;
            cv::copyMakeBorder(_fromKD, _fromKDPadded, b, b, b, b, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
            cv::copyMakeBorder(_toKD, _toKDPadded, b, b, b, b, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
        } else {
            assert ( toKD.empty() );
            _fromKD = _img1;
            _toKD = _img2;
            _fromKDPadded = _padded1;
            _toKDPadded = _padded2;
        }
        // Descriptors hold pixel coordinates in 16 bits.
        assert(_img1.rows <= 32767 && _img1.cols <= 32767 && _img2.rows <= 32767 &&
               _img2.cols <= 32767 && "images over 32767 pixels a side do not fit descriptors");
        _treeBuilt = false;
    }

    // Runs `iterations` sweeps over options 0 .. lastOption with a random
    // search of `radius` before every sweep but the first; the sweep
    // direction cycles with _propagationCount.
    void autoPropagate(int iterations, bool flag, int lastOption, float radius, int step);

    // One propagation sweep over the grid of |rowStep| x |colStep| in the
    // direction of the steps' signs: every grid point but those of the entry
    // row and column is offered the vectors of its two predecessors, once
    // both are done. The result equals a sequential pass and does not depend
    // on the thread count. Needs two grid rows and two grid columns (else an
    // assertion). `flag` has no effect.
    void propagate(int rowStep, int colStep, bool flag, int option);

    // One parallel random-search pass: every grid pixel gets one candidate,
    // its vector plus an offset in [-radius, +radius] on a 0.02 lattice.
    void randomMove(float radius, int option, int step);

    // The 27-value descriptor of pixel (row y, column x), read from the
    // padded descriptor image `padded` (three float channels, else an
    // assertion). Example: a constant patch of 1 at radius 6 gives 169, 13,
    // 13 | 13, 1, 1 | 13, 1, 1, each value three times, once per channel.
    element<27> calcElement(int y, int x, cv::Mat& padded);

    // Appends the descriptors of the pixels of image 2 chosen by `mask`
    // (empty: all; at least one) to the tree and builds it over all its
    // descriptors, including those of earlier calls, with leaves of leafSize.
    void createTree(cv::Mat_<unsigned char> mask, int leafSize);

    // Builds the tree (unless _treeBuilt) and offers every grid pixel of
    // image 1 the members of its leaf.
    void calculateANNFlow(int step);

    // Offers pixel (row y, column x) every member of query's leaf.
    void findAndCheckANN(int y, int x, const element<27>& query);

    int _propagationCount;
    KdTree _kdTree;
    bool _treeBuilt;
    int _kdLeafSize;
    int _kdPatchRadius;
    cv::Mat _fromKD;
    cv::Mat _toKD;
    cv::Mat _fromKDPadded;
    cv::Mat _toKDPadded;
};
