#include "siftDescriptor.h"

void siftDescriptors(const cv::Mat&, const std::vector<cv::KeyPoint>&, cv::Mat1f&) {}
