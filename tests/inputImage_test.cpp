// Input images decoded from the file's bytes equal what cv::imread reads
// from the file, for every kind of file and both reading modes.
#include "support/image_files.h"
#include "inputImage.h"

#include "support/bits.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

cv::Mat noise(int rows, int cols, int type)
{
    cv::Mat image(rows, cols, type);
    // cv::randu excludes the upper bound, so 65536 and 256 let the values reach 65535 and 255.
    cv::randu(image, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return image;
}

// Each file is decoded twice, from memory and by cv::imread, and the results must agree bit for
// bit. The source image is no reference: JPEG is lossy, and the reading modes convert depth and
// channels.
TEST(InputImage, DecodesAsImreadReads)
{
    const fs::path dir = support::testScratchDirectory("inputImage");
    const cv::Mat colour = noise(48, 64, CV_8UC3);
    ASSERT_TRUE(cv::imwrite((dir / "colour.png").string(), colour));
    ASSERT_TRUE(cv::imwrite((dir / "grey.png").string(), noise(48, 64, CV_8UC1)));
    ASSERT_TRUE(cv::imwrite((dir / "deep.png").string(), noise(48, 64, CV_16UC3)));
    ASSERT_TRUE(cv::imwrite((dir / "alpha.png").string(), noise(48, 64, CV_8UC4)));
    ASSERT_TRUE(cv::imwrite((dir / "plain.jpg").string(), colour));
    // In the EXIF standard, 3 is a half turn, and 6 and 8 are the two quarter turns.
    for (int orientation : {3, 6, 8})
        ASSERT_TRUE(image_files::writeJpegWithOrientation(
            (dir / ("turned" + std::to_string(orientation) + ".jpg")).string(), colour,
            orientation));

    for (const std::string name : {"colour.png", "grey.png", "deep.png", "alpha.png", "plain.jpg",
                                   "turned3.jpg", "turned6.jpg", "turned8.jpg"}) {
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(readFileBytes((dir / name).string(), bytes)) << name;
        for (int flags : {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE}) {
            const cv::Mat read = cv::imread((dir / name).string(), flags);
            // A failed read would leave no reference to compare with.
            ASSERT_FALSE(read.empty()) << name;
            EXPECT_TRUE(support::sameBits(decodeImage(bytes, flags), read)) << name << " flags " << flags;
        }
    }
    // The tag is applied: a quarter turn swaps the sides.
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes((dir / "turned6.jpg").string(), bytes));
    // The stored image has 48 rows and 64 columns. cv::Size takes the width first, so the turned
    // image is 48 wide and 64 high.
    EXPECT_EQ(decodeImage(bytes, cv::IMREAD_COLOR).size(), cv::Size(48, 64));
}

TEST(InputImage, UndecodableContentsGiveAnEmptyImage)
{
    const fs::path dir = support::testScratchDirectory("inputImage");
    // 40000 * 40000 is 1.6 billion pixels, above OpenCV's default limit of 2^30. The refusal has
    // to come back as an empty image; an escaping exception would fail the test.
    ASSERT_TRUE(image_files::writeOversizedPng((dir / "huge.png").string(), 40000, 40000));
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes((dir / "huge.png").string(), bytes));
    EXPECT_TRUE(decodeImage(bytes, cv::IMREAD_COLOR).empty());
    EXPECT_TRUE(decodeImage({}, cv::IMREAD_COLOR).empty());
    // Three bytes that match no image signature, as opposed to the empty buffer above.
    EXPECT_TRUE(decodeImage({'n', 'o', 't'}, cv::IMREAD_COLOR).empty());
    EXPECT_FALSE(readFileBytes((dir / "missing.png").string(), bytes));
}

}  // namespace
