// Exact comparisons for the tests: results that must not change by a single
// bit, and the system's invalid flow vector.
#pragma once

#include <opencv2/core.hpp>

#include <cfloat>

namespace support {

// Equal bit patterns: NaNs compare by payload, 0 and -0 differ.
bool sameBits(float a, float b);

// Same size, same type and the same bytes in every row.
bool sameBits(const cv::Mat& a, const cv::Mat& b);

// The system's test: a vector is invalid when its first component is above
// FLT_MAX (+infinity); NaN and -infinity count as valid.
inline bool isInvalid(const cv::Vec2f& v)
{
    return v[0] > FLT_MAX;
}

}  // namespace support
