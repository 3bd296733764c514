// Input images of the command-line program, read once and decoded from
// memory: a named pipe works as an input, and the colour and the grey image
// of one file come from the same bytes, whatever happens to the file
// meanwhile.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The whole contents of the file `name`, read once from its start to its
// end. False when the file cannot be opened or read.
bool readFileBytes(const std::string& name, std::vector<unsigned char>& bytes);

// The image that cv::imread gives for a file of these contents and these
// flags (cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE, ...), EXIF orientation
// applied as it does. Empty when the bytes are no image OpenCV decodes,
// also when OpenCV refuses the image for the size it declares.
cv::Mat decodeImage(const std::vector<unsigned char>& bytes, int flags);
