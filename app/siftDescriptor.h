// SIFT descriptors of given keypoints, as OpenCV 4.6's cv::SIFT computes
// them for keypoints of octave 0 and layer 0.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

// One 128-float row of `descriptors` per keypoint, in keypoint order, for
// keypoints of the 8-bit grey image `grey` whose octave field is 0.
void siftDescriptors(const cv::Mat& grey, const std::vector<cv::KeyPoint>& keypoints,
                     cv::Mat1f& descriptors);
