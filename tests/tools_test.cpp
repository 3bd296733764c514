// Byte layout of the flow file and text of the match file.
#include "support/process.h"
#include "support/scratch.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const float kInf = std::numeric_limits<float>::infinity();

// A fresh directory per test.
fs::path scratchDirectory()
{
    // Each call empties the directory again, so a test calls this once and keeps the path; a
    // second call would delete the files it has written.
    return support::testScratchDirectory("tools");
}

std::vector<unsigned char> fileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fileText(const fs::path& file)
{
    return support::readWholeFile(file);
}

std::uint32_t littleEndianAt(const std::vector<unsigned char>& bytes, size_t offset)
{
    // The top byte is cast before its shift because a byte promotes to int, where 0x80 << 24 would
    // not fit. Bytes 00 00 80 7F give 0x7F800000. at() throws when the file is too short.
    return bytes.at(offset) | bytes.at(offset + 1) << 8 | bytes.at(offset + 2) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}

float floatAt(const std::vector<unsigned char>& bytes, size_t offset)
{
    const std::uint32_t bits = littleEndianAt(bytes, offset);
    float value;
    // Copying the bits avoids a numeric conversion: 0x7F800000 becomes infinity, not 2139095040.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float floatFromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Every component has a value of its own, so swapped axes or components show up. The vector at (y,
// x) starts at 12 + 8 * (3 * y + x): row 1, column 0 is at 36, and the file ends at 12 + 8 * 6 =
// 60.
TEST(SaveNimbrel, TwoByThreeMapLayout)
{
    const fs::path file = scratchDirectory() / "map.flo";
    cv::Mat2f flow(2, 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            flow(y, x) = cv::Vec2f(10.f * y + x + 0.25f, -100.f * y - x - 0.5f);
    ASSERT_TRUE(saveNimbrel(flow, file.string()));

    const std::vector<unsigned char> bytes = fileBytes(file);
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PIEH");
    // The same four bytes as the text tag, read as a little-endian float.
    EXPECT_EQ(floatAt(bytes, 0), 202021.25f);
    // Width comes before height; the map is not square, so that an exchange would be noticed.
    EXPECT_EQ(littleEndianAt(bytes, 4), 3u);
    EXPECT_EQ(littleEndianAt(bytes, 8), 2u);
    EXPECT_EQ(floatAt(bytes, 20), 1.25f);     // row 0, column 1: u
    EXPECT_EQ(floatAt(bytes, 24), -1.5f);     //                  v
    EXPECT_EQ(floatAt(bytes, 36), 10.25f);    // row 1, column 0: u
    EXPECT_EQ(floatAt(bytes, 40), -100.5f);   //                  v
    EXPECT_EQ(floatAt(bytes, 52), 12.25f);    // row 1, column 2: u
    EXPECT_EQ(floatAt(bytes, 56), -102.5f);   //                  v
}

TEST(SaveNimbrel, SpecialValuesKeepTheirBits)
{
    const fs::path file = scratchDirectory() / "special.flo";
    // A quiet NaN with extra low bits set, to tell a bitwise copy from a writer that puts in a
    // standard NaN.
    const float nanWithPayload = floatFromBits(0x7FC01234u);
    cv::Mat2f flow(1, 3);
    flow(0, 0) = cv::Vec2f(kInf, kInf);
    flow(0, 1) = cv::Vec2f(nanWithPayload, -0.f);
    flow(0, 2) = cv::Vec2f(-kInf, std::numeric_limits<float>::denorm_min());
    ASSERT_TRUE(saveNimbrel(flow, file.string()));

    const std::vector<unsigned char> bytes = fileBytes(file);
    ASSERT_EQ(bytes.size(), 36u);
    // Compared as bits from here on, since a NaN is unequal to itself and -0 equals 0 as floats.
    // Bytes 12 to 19 are the first vector, both components infinite.
    const std::vector<unsigned char> removedVector(bytes.begin() + 12, bytes.begin() + 20);
    EXPECT_EQ(removedVector,
              (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x80, 0x7F}));
    EXPECT_EQ(littleEndianAt(bytes, 20), 0x7FC01234u);
    EXPECT_EQ(littleEndianAt(bytes, 24), 0x80000000u);
    EXPECT_EQ(littleEndianAt(bytes, 28), 0xFF800000u);
    EXPECT_EQ(littleEndianAt(bytes, 32), 0x00000001u);
}

TEST(SaveNimbrel, EmptyMapGivesHeaderOnly)
{
    const fs::path file = scratchDirectory() / "empty.flo";
    ASSERT_TRUE(saveNimbrel(cv::Mat2f(), file.string()));
    EXPECT_EQ(fileBytes(file),
              (std::vector<unsigned char>{'P', 'I', 'E', 'H', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SaveNimbrel, SubmatrixIsWrittenLikeItsCopy)
{
    const fs::path dir = scratchDirectory();
    cv::Mat2f big(5, 7);
    cv::randu(big, -50.f, 50.f);
    // Four columns by three rows of a matrix seven wide, so each row is followed by elements that
    // do not belong to the map. Writing it as one block would pick those up; the assertion below
    // makes sure that the gaps exist.
    const cv::Mat2f roi = big(cv::Rect(2, 1, 4, 3));
    ASSERT_FALSE(roi.isContinuous());
    ASSERT_TRUE(saveNimbrel(roi, (dir / "roi.flo").string()));
    ASSERT_TRUE(saveNimbrel(roi.clone(), (dir / "copy.flo").string()));
    const std::vector<unsigned char> bytes = fileBytes(dir / "roi.flo");
    ASSERT_EQ(bytes.size(), 12u + 8 * 4 * 3);
    EXPECT_EQ(bytes, fileBytes(dir / "copy.flo"));
    // Row 2, column 3 of the region, second component: offset 12 + 8 * 11 + 4 = 104, which is row
    // 3, column 5 of `big`.
    EXPECT_EQ(floatAt(bytes, 12 + 8 * (2 * 4 + 3) + 4), big(1 + 2, 2 + 3)[1]);
}

TEST(Writers, ReplaceTheWholeContentsOfAnExistingFile)
{
    // The old files are longer than the new contents, so leftovers of the 1000 bytes would change
    // the size or the text. One vector makes 12 + 8 = 20 bytes.
    const fs::path dir = scratchDirectory();
    for (const char* name : {"old.flo", "old.match"})
        std::ofstream(dir / name) << std::string(1000, 'x');

    ASSERT_TRUE(saveNimbrel(cv::Mat2f(1, 1, cv::Vec2f(1, 2)), (dir / "old.flo").string()));
    ASSERT_TRUE(saveMatches({1, 2, 3, 4}, (dir / "old.match").string()));
    EXPECT_EQ(fs::file_size(dir / "old.flo"), 20u);
    EXPECT_EQ(fileText(dir / "old.match"), "1 2 3 4 \n");
}

TEST(Writers, ReportFilesThatCannotBeWritten)
{
    const fs::path dir = scratchDirectory();
    const cv::Mat2f flow(4, 4, cv::Vec2f(1, 2));
    const std::vector<float> matches{1, 2, 3, 4};
    // /dev/full accepts the open and fails every write with "no space".
    for (const std::string& name :
         {(dir / "missing" / "out").string(), dir.string(), std::string("/dev/full")}) {
        EXPECT_FALSE(saveNimbrel(flow, name)) << name;
        EXPECT_FALSE(saveMatches(matches, name)) << name;
    }
}

TEST(SaveMatches, TextPerMatch)
{
    const fs::path dir = scratchDirectory();
    struct Case {
        std::vector<float> matches;
        std::string text;
    };
    // Each line ends with a space before the newline. Rounding to six digits turns 123456.7 into
    // 123457, and 0.1f, widened to about 0.100000001, back into 0.1.
    const Case cases[] = {
        {{7, 4, 8.5f, 2}, "7 4 8.5 2 \n"},
        {{7, 4, 8.5f, 2, 0, 1, 0.25f, -3}, "7 4 8.5 2 \n0 1 0.25 -3 \n"},
        {{}, ""},
        // Six significant digits; scientific notation from 1e6 on.
        {{1e6f, 999999, 1234567, 123456.7f}, "1e+06 999999 1.23457e+06 123457 \n"},
        // The float is widened, not printed through its shortest text.
        {{0.1f, 1.0f / 3, 0.0001f, 0.00001f}, "0.1 0.333333 0.0001 1e-05 \n"},
        {{-2.5f, 1023.75f, 12345.67f, 4e7f}, "-2.5 1023.75 12345.7 4e+07 \n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path file = dir / ("case" + std::to_string(index++) + ".match");
        ASSERT_TRUE(saveMatches(c.matches, file.string()));
        // An unreadable file also reads as empty text, so without this check the case with no
        // matches would pass even if no file were created.
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(fileText(file), c.text) << "case " << index - 1;
    }
}

TEST(SaveMatchesDeathTest, IncompleteMatchIsABrokenInvariant)
{
    const fs::path file = scratchDirectory() / "broken.match";
    // The statement runs in a child process, so its abort does not end the test program. Three
    // values cannot form a match of four; the pattern is a regular expression searched in the
    // child's standard error, hence the escaped parentheses.
    EXPECT_DEATH((void)saveMatches({1, 2, 3}, file.string()), "matches.size\\(\\) %4==0");
}

}  // namespace
