// Matching cost of one scale level.
//
// A FlowMapProcessor holds the two images being matched, a replicate-padded
// copy of each, one flow map and one error map per option, and the working
// maps (_flow, _error) that connectBaseTo ties to, copies from or detaches
// from an option. compare() scores the patch around a pixel of image 1
// against the patch around a sub-pixel position of image 2; noticeFlow()
// keeps a candidate displacement when it is not worse than the stored one.
//
// Flow element (u, v) of pixel (x, y) points at (x + u, y + v) in image 2.
// The invalid vector is (+inf, +inf); FLT_MAX marks a missing cost.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

class FlowMapProcessor {
public:
    enum MATCHING_METHOD : int { L2 = 1, NCC = 2, CENSUS = 3 };

    // Takes headers of img1 and img2 (no copy), makes `options` options of
    // invalid vectors and FLT_MAX errors, ties the working maps to option 0
    // and pads both images by `radius` above/left and `radius` + 1
    // below/right. An empty image ends the process with a message.
    FlowMapProcessor(cv::Mat img1, cv::Mat img2, int options, int radius, MATCHING_METHOD method);

    // index in [0, _options): ties (copy false) or deep-copies (copy true)
    // the working maps to option index; otherwise detaches them.
    void connectBaseTo(int index, bool copy);

    // Recomputes every error of option `index` (the working maps when
    // index < 0) from its flow map, in parallel over rows.
    void recalculateError(int index);

    // Cost of the patch at pixel (x, y) of image 1 against the patch at the
    // absolute position (x2, y2) of image 2; FLT_MAX outside image 2.
    float compare(int x, int y, float x2, float y2);

    // Scores flow for pixel (x, y) and stores it in option 0 when its cost is
    // not worse than the stored error. Returns true when stored.
    bool noticeFlow(int& x, int& y, cv::Vec<float, 2> flow);

    cv::Mat _img1;
    cv::Mat _img2;
    cv::Mat _padded1;
    cv::Mat _padded2;
    int _radius;
    int _patch_size;
    cv::Mat2f _flow;
    std::vector<cv::Mat2f> _flows;
    cv::Mat1f _error;
    std::vector<cv::Mat1f> _errors;
    int _options;
    MATCHING_METHOD _matching_method;
    int _matching_options;
    int _channels;
};
