// Image copies and fills of the per-level setup, made by the whole OpenMP
// team in one parallel region.
//
// Every scale level makes several new images of the full image size (flow
// and error maps, padded copies of the images). Written by one thread, the
// writes and the first touch of their fresh pages are a serial stretch of
// every level. An ImageJobs collects them, and run() writes the rows of all
// of them in parallel; the bytes are those OpenCV's functions give.
//
// Use: add the jobs (each makes its destination image at once, without
// writing it), then call run() before any of them is read.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

class ImageJobs {
public:
    // Will do cv::copyMakeBorder(src, dst, top, bottom, left, right,
    // cv::BORDER_REPLICATE | cv::BORDER_ISOLATED): dst becomes a new image
    // of src's type, larger by the borders, whose row top + i, column
    // left + j holds src(i, j) and whose border repeats src's nearest edge
    // pixel, also when src is a part of a larger image. Example: a 1 x 2
    // image (a, b) with all borders 1 gives three rows a a b b. An empty src
    // and negative borders are passed to cv::copyMakeBorder at once. src
    // keeps its pixels until run(), whatever happens to the header given.
    void pad(const cv::Mat& src, cv::Mat& dst, int top, int bottom, int left, int right);

    // Will do image.setTo(value), for an image of any type.
    void fill(cv::Mat& image, const cv::Scalar& value);

    // Does every job added, rows of all images in parallel.
    void run();

private:
    struct Job {
        cv::Mat src;  // empty for a fill
        cv::Mat dst;
        int top, left, right;
        cv::Scalar value;
    };
    std::vector<Job> _jobs;
};
