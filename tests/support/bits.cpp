/*
 * Compares raw bytes with memcmp, matrices row by row after their size and type, so gaps between
 * the rows of a submatrix never count.
 */
#include "support/bits.h"

#include <cstring>

namespace support {

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameBits(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
            return false;
    return true;
}

}  // namespace support
