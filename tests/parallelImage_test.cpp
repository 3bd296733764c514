// Tests of ImageJobs: the bytes OpenCV's copyMakeBorder and setTo give, for
// several types, shapes and borders, with 1, 2, 3 and all threads, also
// with several jobs in one run.
#include "parallelImage.h"
#include "support/bits.h"
#include "support/threads.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/core.hpp>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace {

using support::sameBits;

// Each test gets its expected images from OpenCV, queues the same work on an ImageJobs and
// compares bit for bit. Outputs are read only after run(), since pad and fill calls come before it
// and several may share one run. Most tests repeat this for each entry of kThreadCounts, which
// threadsOf turns into a team size held by a guard for one loop pass.
cv::Mat randomImage(int rows, int cols, int type)
{
    cv::Mat image(rows, cols, type);
    // For unsigned types the negative values saturate, so about half of a CV_8U image is 0.
    cv::randu(image, -100, 100);
    return image;
}

const int kThreadCounts[] = {1, 2, 3, 0};  // 0: all

int threadsOf(int count)
{
    // The processor count does not change with the team size set by a guard, unlike
    // omp_get_max_threads().
    return count > 0 ? count : omp_get_num_procs();
}

TEST(ImageJobs, PadEqualsCopyMakeBorder)
{
    struct Case {
        int rows, cols, type;
        int top, bottom, left, right;
    };
    // Borders may exceed the image: 1 x 1 with 6 + 7 on both axes becomes 14 x 14. The case with
    // no border must still give a full copy.
    const Case cases[] = {
        {1, 1, CV_32FC3, 6, 7, 6, 7},      {1, 2, CV_8UC1, 1, 1, 1, 1},
        {37, 23, CV_32FC3, 48, 49, 48, 49}, {40, 64, CV_32FC(30), 3, 4, 3, 4},
        {17, 5, CV_32FC2, 0, 0, 0, 0},     {9, 130, CV_16SC1, 0, 2, 5, 0},
        {300, 7, CV_64FC1, 12, 1, 0, 12},
    };
    for (const Case& c : cases)
        for (int count : kThreadCounts) {
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " type " +
                         std::to_string(c.type) + " on " + std::to_string(threadsOf(count)) +
                         " threads");
            support::ThreadCountGuard team(threadsOf(count));
            const cv::Mat src = randomImage(c.rows, c.cols, c.type);
            cv::Mat expected, padded;
            cv::copyMakeBorder(src, expected, c.top, c.bottom, c.left, c.right, cv::BORDER_REPLICATE);
            ImageJobs jobs;
            jobs.pad(src, padded, c.top, c.bottom, c.left, c.right);
            jobs.run();
            EXPECT_TRUE(sameBits(padded, expected));
            // The result needs a buffer of its own even when all borders are 0 and the pixels
            // equal the source's.
            EXPECT_NE(padded.data, src.data);
        }
}

// A part of a larger image is padded from its own edge pixels, not from the
// pixels around it; an image padded into itself is replaced by the padded
// copy.
TEST(ImageJobs, PadOfAPartAndIntoItself)
{
    const cv::Mat whole = randomImage(20, 30, CV_32FC3);
    const cv::Mat part = whole(cv::Rect(5, 4, 10, 8));
    cv::Mat expected, padded;
    // Without the clone, copyMakeBorder would take the border from the surrounding pixels of
    // `whole`, which has at least 3 on every side of this part.
    cv::copyMakeBorder(part.clone(), expected, 3, 3, 3, 3, cv::BORDER_REPLICATE);
    ImageJobs jobs;
    jobs.pad(part, padded, 3, 3, 3, 3);
    jobs.run();
    EXPECT_TRUE(sameBits(padded, expected));

    cv::Mat self = randomImage(6, 9, CV_32FC1);
    // The expected image has to be made first, because the job replaces `self`: 6 x 9 becomes 9 x
    // 13.
    cv::copyMakeBorder(self, expected, 2, 1, 4, 0, cv::BORDER_REPLICATE);
    jobs.pad(self, self, 2, 1, 4, 0);
    jobs.run();
    EXPECT_TRUE(sameBits(self, expected));
}

TEST(ImageJobs, FillEqualsSetTo)
{
    struct Case {
        int rows, cols, type;
        cv::Scalar value;
    };
    // The value 1e300 fits only a double, so a fill that went through float would show up as
    // infinity.
    const Case cases[] = {
        {436, 1024, CV_32FC2, cv::Scalar(INFINITY, INFINITY)},
        {13, 7, CV_32FC1, cv::Scalar(FLT_MAX)},
        {1, 1, CV_8UC3, cv::Scalar(1, 2, 3)},
        {9, 65, CV_64FC4, cv::Scalar(-1.5, 0, 2.25, 1e300)},
    };
    for (const Case& c : cases)
        for (int count : kThreadCounts) {
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " on " +
                         std::to_string(threadsOf(count)) + " threads");
            support::ThreadCountGuard team(threadsOf(count));
            cv::Mat expected = randomImage(c.rows, c.cols, c.type);
            // Both copies start from the same random pixels, so a pixel the fill misses keeps its
            // old value and differs from the expected one.
            cv::Mat filled = expected.clone();
            expected.setTo(c.value);
            ImageJobs jobs;
            jobs.fill(filled, c.value);
            jobs.run();
            EXPECT_TRUE(sameBits(filled, expected));
        }
}

// The jobs of a matcher's setup in one run: two maps filled, two images
// padded.
TEST(ImageJobs, SeveralJobsInOneRun)
{
    const cv::Mat img1 = randomImage(61, 83, CV_32FC3), img2 = randomImage(61, 83, CV_32FC3);
    // The maps to fill are allocated here with their final size, while the padded images start
    // empty and get their size from pad: 61 x 83 becomes 86 x 108 and 73 x 95.
    cv::Mat flow(61, 83, CV_32FC2), error(61, 83, CV_32FC1), padded1, padded2;
    for (int count : kThreadCounts) {
        SCOPED_TRACE(std::to_string(threadsOf(count)) + " threads");
        support::ThreadCountGuard team(threadsOf(count));
        ImageJobs jobs;
        jobs.fill(flow, cv::Scalar(INFINITY, INFINITY));
        jobs.fill(error, cv::Scalar(FLT_MAX));
        jobs.pad(img1, padded1, 12, 13, 12, 13);
        jobs.pad(img2, padded2, 6, 6, 6, 6);
        jobs.run();
        cv::Mat expected;
        cv::copyMakeBorder(img1, expected, 12, 13, 12, 13, cv::BORDER_REPLICATE);
        EXPECT_TRUE(sameBits(padded1, expected));
        cv::copyMakeBorder(img2, expected, 6, 6, 6, 6, cv::BORDER_REPLICATE);
        EXPECT_TRUE(sameBits(padded2, expected));
        EXPECT_TRUE(sameBits(flow, cv::Mat(61, 83, CV_32FC2, cv::Scalar(INFINITY, INFINITY))));
        EXPECT_TRUE(sameBits(error, cv::Mat(61, 83, CV_32FC1, cv::Scalar(FLT_MAX))));
    }
}

}  // namespace
