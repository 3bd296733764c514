// Image copies and fills of the per-level setup, made by the whole OpenMP
// team.
//
// Every scale level makes several new images of the full image size (flow
// and error maps, padded copies of the images). Written by one thread, the
// writes and the first touch of their fresh pages are a serial stretch of
// every level; these functions do the same work in parallel over rows and
// give the bytes OpenCV's functions give.
#pragma once

#include <opencv2/core.hpp>

// The same as cv::copyMakeBorder(src, dst, top, bottom, left, right,
// cv::BORDER_REPLICATE): dst becomes a new image of src's type, larger by
// the borders, whose row top + i, column left + j holds src(i, j) and whose
// border repeats src's nearest edge pixel. Example: a 1 x 2 image (a, b)
// with all borders 1 gives three rows a a b b. An empty src, a part of a
// larger image (whose border OpenCV takes from the pixels around it) and
// negative borders are left to cv::copyMakeBorder.
void copyReplicated(const cv::Mat& src, cv::Mat& dst, int top, int bottom, int left, int right);

// The same as image.setTo(value), for an image of any type.
void fillImage(cv::Mat& image, const cv::Scalar& value);
