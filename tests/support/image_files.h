// Image files that OpenCV's writers do not make: a JPEG with an EXIF
// orientation tag, and a PNG whose header declares more pixels than it holds.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace image_files {

inline void putBigEndian32(std::vector<unsigned char>& bytes, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<unsigned char>(value >> shift));
}

inline std::uint32_t crc32(const unsigned char* data, size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

inline bool writeBytes(const std::string& file, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// `image` as a JPEG whose EXIF block carries `orientation` (1 to 8; 6: the
// viewer turns the image a quarter clockwise, so a 64x48 image reads as
// 48x64).
inline bool writeJpegWithOrientation(const std::string& file, const cv::Mat& image,
                                     int orientation)
{
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", image, jpeg))
        return false;
    // APP1: "Exif\0\0", a big-endian TIFF header, one IFD with one SHORT
    // entry (tag 0x0112, orientation) and no next IFD.
    const std::vector<unsigned char> app1 = {
        0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
        'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,
        0x00, 0x01,
        0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
        0x00, static_cast<unsigned char>(orientation), 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00};
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());  // after the SOI marker
    return writeBytes(file, jpeg);
}

// A PNG whose header declares width x height RGB pixels, followed by one
// empty data chunk: readers that check the size first refuse it early.
inline bool writeOversizedPng(const std::string& file, std::uint32_t width, std::uint32_t height)
{
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto chunk = [&png](const char* type, const std::vector<unsigned char>& data) {
        putBigEndian32(png, static_cast<std::uint32_t>(data.size()));
        const size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        putBigEndian32(png, crc32(png.data() + start, png.size() - start));
    };
    std::vector<unsigned char> header;
    putBigEndian32(header, width);
    putBigEndian32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, default methods
    chunk("IHDR", header);
    chunk("IDAT", {});
    chunk("IEND", {});
    return writeBytes(file, png);
}

}  // namespace image_files
