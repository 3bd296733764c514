#include "inputImage.h"

#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <iterator>

bool readFileBytes(const std::string& name, std::vector<unsigned char>& bytes)
{
    std::ifstream file(name, std::ios::binary);
    if (!file)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A directory opens but cannot be read: the stream then fails.
    return !file.bad();
}

cv::Mat decodeImage(const std::vector<unsigned char>& bytes, int flags)
{
    if (bytes.empty())
        return cv::Mat();
    try {
        return cv::imdecode(bytes, flags);
    } catch (const cv::Exception& error) {
        // OpenCV's readers throw on a header that declares more pixels than
        // they accept; to the program that is an image it cannot read. Memory
        // that runs out is the caller's to report.
        if (error.code == cv::Error::StsNoMem)
            throw;
        return cv::Mat();
    }
}
