#include "parallelImage.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Rows per piece of work: enough to make a piece worth handing out, few
// enough to spread the few images of a level over the team.
const int kRowsPerPiece = 16;

// Row r of a padded copy: the border pixels copied one by one from the
// edge pixel, the middle in one piece.
void padRow(const cv::Mat& src, cv::Mat& dst, int r, int top, int left, int right)
{
    const uchar* from = src.ptr(std::min(std::max(r - top, 0), src.rows - 1));
    uchar* to = dst.ptr(r);
    const size_t pixel = src.elemSize();
    const size_t rowBytes = pixel * src.cols;
    for (int j = 0; j < left; ++j)
        std::memcpy(to + j * pixel, from, pixel);
    std::memcpy(to + left * pixel, from, rowBytes);
    const uchar* last = from + rowBytes - pixel;
    for (int j = 0; j < right; ++j)
        std::memcpy(to + left * pixel + rowBytes + j * pixel, last, pixel);
}

}  // namespace

void ImageJobs::pad(const cv::Mat& src, cv::Mat& dst, int top, int bottom, int left, int right)
{
    if (src.empty() || src.dims > 2 || top < 0 || bottom < 0 || left < 0 || right < 0) {
        cv::copyMakeBorder(src, dst, top, bottom, left, right,
                           cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
        return;
    }
    const cv::Mat source = src;  // keeps the pixels when dst is src itself
    dst.create(source.rows + top + bottom, source.cols + left + right, source.type());
    _jobs.push_back(Job{source, dst, top, left, right, cv::Scalar()});
}

void ImageJobs::fill(cv::Mat& image, const cv::Scalar& value)
{
    if (image.empty() || image.dims > 2) {
        image.setTo(value);
        return;
    }
    _jobs.push_back(Job{cv::Mat(), image, 0, 0, 0, value});
}

void ImageJobs::run()
{
    // Pieces of kRowsPerPiece rows, numbered over all jobs in turn.
    std::vector<std::pair<int, int> > pieces;  // (job, first row)
    for (int k = 0; k < (int)_jobs.size(); ++k)
        for (int r = 0; r < _jobs[k].dst.rows; r += kRowsPerPiece)
            pieces.push_back(std::make_pair(k, r));
    const int count = (int)pieces.size();
#pragma omp parallel for schedule(dynamic)
    for (int p = 0; p < count; ++p) {
        Job& job = _jobs[pieces[p].first];
        const int first = pieces[p].second, end = std::min(job.dst.rows, first + kRowsPerPiece);
        if (job.src.empty()) {
            cv::Mat rows = job.dst.rowRange(first, end);
            rows.setTo(job.value);
        } else {
            for (int r = first; r < end; ++r)
                padRow(job.src, job.dst, r, job.top, job.left, job.right);
        }
    }
    _jobs.clear();
}
