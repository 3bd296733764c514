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

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <locale>
#include <string>
#include <vector>

namespace tools_detail {

// Runs the BLAS under cv::PCA on one thread while it lives. An OpenMP build
// of OpenBLAS splits a matrix product over omp_get_max_threads() threads,
// and its sums then depend on that number: one thread keeps the feature
// images, and so the flow, the same bytes whatever the team size. It costs
// little (1.1 s against 1.0 s on 15 threads at 1024x436): most of the
// PCA's time is OpenCV's own passes over the samples.
class OneBlasThread {
public:
    OneBlasThread() : _saved(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneBlasThread() { omp_set_num_threads(_saved); }
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    int _saved;
};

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

// Copies pixel (y, x) of `image`, for the given rows and columns, into row
// y * cols + x of `samples`, then releases `image` (and so its pixels, when
// no other header shares them).
template <int channels>
void moveIntoSamples(cv::Mat_<cv::Vec<float, channels> >& image, int rows, int cols,
                     cv::Mat1f samples)
{
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            samples.ptr<cv::Vec<float, channels> >(y * cols + x)[0] = image(y, x);
    image.release();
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
// Memory: the sample matrix (2N x inputChannels floats) and, while cv::PCA
// runs, its mean-free copy of the samples, which makes the peak 2 x 2N x
// inputChannels floats. Pass the dense SIFT images as rvalues (std::move):
// they are released as soon as the samples hold them, before the analysis.
// The feature images are made once the analysis is done, and the projection
// goes block by block, because cv::PCA::project makes a mean-free copy of
// its whole input too.
template <int components, int inputChannels>
void PCA(cv::Mat_<cv::Vec<float, inputChannels> > sift1, cv::Mat_<cv::Vec<float, inputChannels> > sift2,
         cv::Mat_<cv::Vec<float, components> >& features1,
         cv::Mat_<cv::Vec<float, components> >& features2, int /*unused*/)
{
    typedef cv::Vec<float, components> Feature;
    const int featureRows = sift2.rows;
    const int featureCols = sift2.cols;
    const int rows = sift1.rows;
    const int cols = sift1.cols;
    const int n = rows * cols;
    // One image after the other, each released once copied: the samples of
    // image 2 are first touched after image 1's dense SIFT image is freed.
    cv::Mat1f samples(2 * n, inputChannels);
    tools_detail::moveIntoSamples(sift1, rows, cols, samples.rowRange(0, n));
    tools_detail::moveIntoSamples(sift2, rows, cols, samples.rowRange(n, 2 * n));

    const tools_detail::OneBlasThread oneBlasThread;
    const cv::PCA pca(samples, cv::noArray(), cv::PCA::DATA_AS_ROW, components);
    features1 = cv::Mat_<Feature>(featureRows, featureCols);
    features2 = cv::Mat_<Feature>(featureRows, featureCols);
    // Image 2's samples go through the same blocks as image 1's and into the
    // same buffer, so that equal descriptors give bitwise equal features
    // whatever the blocking, alignment or threading of the matrix product.
    // Both feature images are continuous: pixel (y, x) is element
    // y * cols + x, as sample y * cols + x of its image.
    const int blockRows = 1 << 16;
    cv::Mat1f res;
    for (int begin = 0; begin < n; begin += blockRows) {
        const int end = std::min(begin + blockRows, n);
        for (int image = 0; image < 2; ++image) {
            pca.project(samples.rowRange(image * n + begin, image * n + end), res);
            assert(res.cols == components);
            const Feature* projected = res.ptr<Feature>(0);
            std::copy(projected, projected + (end - begin),
                      (image == 0 ? features1 : features2)[0] + begin);
        }
    }
}
