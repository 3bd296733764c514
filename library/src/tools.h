// Result files of the command-line program, and the reduction of the dense
// SIFT images to the SIFTFlow feature images.
//
// saveNimbrel writes a flow map as a Middlebury flow file, saveMatches a
// sparse match list as text. Both use the file name exactly as given, create
// the file or replace the contents of an existing one, and return whether
// the file was opened, every byte written and the file closed without error
// (a false result can leave an incomplete file behind: callers that must not
// replace a good file with a broken one write to a temporary name first).
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <locale>
#include <string>
#include <vector>

namespace tools_detail {

// Stores `bits` at out[0..3], least significant byte first.
inline void putLittleEndian32(char* out, std::uint32_t bits)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
}

inline std::uint32_t floatBits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace tools_detail

// Flow file layout, every number little-endian, 12 + 8 * width * height
// bytes: the tag "PIEH", the width (columns) and the height (rows) as signed
// 32-bit integers, then u and v of every pixel as 32-bit floats, rows from
// the top, each row from the left. Every float keeps its bits, so removed
// vectors stay +infinity and a NaN keeps its payload. Any row step is fine.
// Example: a 2x3 map gives 60 bytes; the vector of row 1, column 0 is at
// offset 12 + 8 * 3 = 36.
[[nodiscard]] inline bool saveNimbrel(const cv::Mat2f& flow, std::string fileName)
{
    using tools_detail::putLittleEndian32;
    std::ofstream file(fileName, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file)
        return false;

    char header[12] = {'P', 'I', 'E', 'H'};
    putLittleEndian32(header + 4, static_cast<std::uint32_t>(flow.cols));
    putLittleEndian32(header + 8, static_cast<std::uint32_t>(flow.rows));
    file.write(header, sizeof header);

    // One row at a time: few stream calls, and no dependence on the host's
    // byte order or on the map's row step.
    std::vector<char> row(8 * static_cast<size_t>(flow.cols));
    for (int y = 0; y < flow.rows && file; ++y) {
        const cv::Vec2f* vectors = flow.ptr<cv::Vec2f>(y);
        for (int x = 0; x < flow.cols; ++x) {
            putLittleEndian32(&row[8 * x], tools_detail::floatBits(vectors[x][0]));
            putLittleEndian32(&row[8 * x + 4], tools_detail::floatBits(vectors[x][1]));
        }
        file.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    file.close();
    return !file.fail();
}

// Match file: one match (x1, y1, x2, y2) per line, each number as a standard
// stream writes a double by default (like printf's %g: six significant
// digits, scientific notation from 1e6 on and below 1e-4) followed by one
// blank, and a line feed after every fourth number. Example: {7, 4, 8.5, 2}
// gives "7 4 8.5 2 \n"; an empty list gives an empty file.
[[nodiscard]] inline bool saveMatches(std::vector<float> matches, std::string fileName)
{
    std::ofstream file(fileName, std::ios::out | std::ios::trunc);
    assert(matches.size() %4==0);
    if (!file)
        return false;

    // The decimal point is a full stop whatever the program's global locale.
    file.imbue(std::locale::classic());
    for (size_t i = 0; i < matches.size(); ++i) {
        file << static_cast<double>(matches[i]) << ' ';
        if (i % 4 == 3)
            file << '\n';
    }
    file.close();
    return !file.fail();
}

// ===========================================================================
// PCA reduction of the dense SIFT images to the SIFTFlow feature images.
//
// One principal component analysis over the pixels of both images together
// (2N samples of inputChannels floats, N = sift1.rows * sift1.cols), so that
// both feature images share one basis and one mean. Pixel (y, x) of
// features1 is the projection of sample y * cols + x, that of features2 the
// projection of sample N + y * cols + x: its coordinates along the first
// `components` principal axes, around the mean of all 2N samples, unscaled.
// Both images must have sift1's size; both feature images are made anew.
// Fewer than `components` samples (or samples spanning fewer directions
// than that) leave fewer components and fail "res.cols == components".
//
// Memory: the caller's two dense SIFT images, the sample matrix (a copy of
// both) and, while cv::PCA runs, its mean-free copy of the samples; the
// projection is made block by block, because cv::PCA::project makes a
// mean-free copy of its whole input too.
template <int components, int inputChannels>
void PCA(cv::Mat_<cv::Vec<float, inputChannels> > sift1, cv::Mat_<cv::Vec<float, inputChannels> > sift2,
         cv::Mat_<cv::Vec<float, components> >& features1,
         cv::Mat_<cv::Vec<float, components> >& features2, int /*unused*/)
{
    typedef cv::Vec<float, inputChannels> Descriptor;
    typedef cv::Vec<float, components> Feature;
    features1 = cv::Mat_<Feature>(sift2.rows, sift2.cols);
    features2 = cv::Mat_<Feature>(sift2.rows, sift2.cols);

    const int cols = sift1.cols;
    const int n = sift1.rows * cols;
    cv::Mat1f samples(2 * n, inputChannels);
    for (int y = 0; y < sift1.rows; ++y)
        for (int x = 0; x < cols; ++x) {
            samples.template ptr<Descriptor>(y * cols + x)[0] = sift1(y, x);
            samples.template ptr<Descriptor>(n + y * cols + x)[0] = sift2(y, x);
        }

    cv::PCA pca(samples, cv::noArray(), cv::PCA::DATA_AS_ROW, components);
    cv::Mat1f res(samples.rows, pca.eigenvectors.rows);
    // Image 2's samples go through the same blocks as image 1's, so that
    // equal descriptors give bitwise equal features whatever the blocking of
    // the matrix product.
    const int blockRows = 1 << 16;
    for (int first : {0, n})
        for (int begin = 0; begin < n; begin += blockRows) {
            const cv::Range block(first + begin, first + std::min(begin + blockRows, n));
            pca.project(samples.rowRange(block), res.rowRange(block));
        }
    assert(res.cols == components);

    for (int y = 0; y < sift1.rows; ++y)
        for (int x = 0; x < cols; ++x) {
            features1(y, x) = res.template ptr<Feature>(y * cols + x)[0];
            features2(y, x) = res.template ptr<Feature>(n + y * cols + x)[0];
        }
}
