// The filters and the match selection are members of Nimbrel that use
// nothing of the object; their tests call them on this small pipeline.
#pragma once

#include "Nimbrel.h"

#include <opencv2/core.hpp>

inline Nimbrel& tinyNimbrel()
{
    static Nimbrel nimbrel(cv::Mat(4, 4, CV_32FC3, cv::Scalar::all(1)),
                           cv::Mat(4, 4, CV_32FC3, cv::Scalar::all(1)), 1, 1, 3, cv::Mat(),
                           cv::Mat(), 0);
    return nimbrel;
}
