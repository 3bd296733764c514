#include "parallelImage.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>

namespace {

// Rows per piece of work: enough to make a task worth its cost, few enough
// to spread the small images of a level over the team.
const int kRowsPerChunk = 8;

}  // namespace

void copyReplicated(const cv::Mat& src, cv::Mat& dst, int top, int bottom, int left, int right)
{
    // OpenCV takes the border of a part of a larger image from the pixels
    // around the part; that, and what it refuses, stays OpenCV's.
    if (src.empty() || src.isSubmatrix() || src.dims > 2 || top < 0 || bottom < 0 || left < 0 ||
        right < 0) {
        cv::copyMakeBorder(src, dst, top, bottom, left, right, cv::BORDER_REPLICATE);
        return;
    }
    const cv::Mat source = src;  // keeps the pixels when dst is src itself
    dst.create(source.rows + top + bottom, source.cols + left + right, source.type());
    const size_t pixel = source.elemSize();
    const size_t rowBytes = pixel * source.cols;
    // Each row of dst is written by one thread: the border pixels copied one
    // by one from the edge pixel, the middle in one piece.
#pragma omp parallel for schedule(dynamic, kRowsPerChunk)
    for (int r = 0; r < dst.rows; ++r) {
        const uchar* from = source.ptr(std::min(std::max(r - top, 0), source.rows - 1));
        uchar* to = dst.ptr(r);
        for (int j = 0; j < left; ++j)
            std::memcpy(to + j * pixel, from, pixel);
        std::memcpy(to + left * pixel, from, rowBytes);
        const uchar* last = from + rowBytes - pixel;
        for (int j = 0; j < right; ++j)
            std::memcpy(to + left * pixel + rowBytes + j * pixel, last, pixel);
    }
}

void fillImage(cv::Mat& image, const cv::Scalar& value)
{
    if (image.empty() || image.dims > 2) {
        image.setTo(value);
        return;
    }
    const int rows = image.rows;
#pragma omp parallel for schedule(dynamic)
    for (int r = 0; r < rows; r += kRowsPerChunk) {
        cv::Mat part = image.rowRange(r, std::min(rows, r + kRowsPerChunk));
        part.setTo(value);
    }
}
