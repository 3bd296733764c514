// The pipeline: construction, scale levels, backward flow maps on demand,
// the filter flags and the assertions on broken preconditions.
#include "Nimbrel.h"
#include "support/bits.h"
#include "support/pairs.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The probe program takes its value from FlowMapProcessor::CENSUS instead, so a change to that
// enumerator does not reach this literal.
const int kCensus = 3;

// The image pair is made once for the suite and shared by its tests. Pipelines built on it hold
// headers of its pixels, not copies, so a test that wrote to the pair would change the input of
// every later test.
struct NimbrelTest : testing::Test {
    static void SetUpTestSuite() { pair = new synthetic::Pair(synthetic::defaultPair(cv::Size(64, 48), 7)); }
    static void TearDownTestSuite() { delete pair; }

    // A pipeline on the small pair (r 3, k 2) and the number of progress
    // lines its construction printed.
    static Nimbrel* construct(int r2, int* lines)
    {
        // GoogleTest allows one stdout capture at a time, so callers must have ended theirs before
        // they call this.
        testing::internal::CaptureStdout();
        // Ownership passes to the caller, who deletes the object. An r2 of 0 leaves the pipeline
        // without its second backward check.
        Nimbrel* nimbrel = new Nimbrel(pair->img1, pair->img2, 3, r2, kCensus, cv::Mat(), cv::Mat(), 2);
        *lines = progressLines(testing::internal::GetCapturedStdout());
        return nimbrel;
    }

    // Counts the progress lines in captured output and also fails the test if the output holds
    // anything else.
    static int progressLines(const std::string& out)
    {
        int lines = 0;
        for (size_t at = out.find("Generating Nimbrel...\n"); at != std::string::npos;
             at = out.find("Generating Nimbrel...\n", at + 1))
            ++lines;
        // The phrase with its newline has 22 characters, so two lines must make exactly 44; one
        // stray character breaks the equality. Empty output gives 0 on both sides. ASSERT_EQ would
        // not compile here, because it returns without a value from a function that returns int.
        EXPECT_EQ(out.size(), lines * std::string("Generating Nimbrel...\n").size()) << out;
        return lines;
    }

    static synthetic::Pair* pair;
};

synthetic::Pair* NimbrelTest::pair = nullptr;

using support::isInvalid;
using support::ProgramRun;
using support::runProgram;
using support::sameBits;

// Construction runs one forward pass, hence the single progress line; the filtered map, both
// backward maps and the costs stay empty until genFiltered asks for them.
TEST_F(NimbrelTest, ConstructionComputesOnlyTheRawFlowMap)
{
    int lines = 0;
    Nimbrel* nimbrel = construct(2, &lines);
    EXPECT_EQ(lines, 1);
    // This copies only the header: it shares the pixels of _fields[1] and holds a reference to
    // them, which the end of the test relies on.
    const cv::Mat2f raw = nimbrel->_fields[1];
    EXPECT_EQ(raw.size(), pair->img1.size());
    EXPECT_EQ(raw.type(), CV_32FC2);
    // The members have different element types; the casts give the list one common type, and they
    // copy headers only.
    for (const cv::Mat& empty : {(cv::Mat)nimbrel->_fields[0], (cv::Mat)nimbrel->_fields[2],
                                 (cv::Mat)nimbrel->_fields[3], (cv::Mat)nimbrel->_consistency_cost})
        EXPECT_TRUE(empty.empty());
    EXPECT_EQ(nimbrel->_fields[0].type(), CV_32FC2);
    EXPECT_EQ(nimbrel->_consistency_cost.type(), CV_32F);
    // The coarsest step is 2 to the power k, here 2^2 = 4.
    EXPECT_EQ(nimbrel->_max_scale, 4);
    // Missing feature images are the images themselves, not copies.
    EXPECT_EQ(nimbrel->_features1.data, pair->img1.data);
    EXPECT_EQ(nimbrel->_features2.data, pair->img2.data);
    EXPECT_EQ(nimbrel->_image1.data, pair->img1.data);

    // A deep copy taken before the delete gives the shared header something to be compared with
    // afterwards.
    const cv::Mat2f copy = raw.clone();
    delete nimbrel;
    EXPECT_TRUE(sameBits(raw, copy)) << "a header of the raw map outlives the object";
}

TEST_F(NimbrelTest, GivenFeatureImagesAreKept)
{
    // Clones have the same pixels at other addresses, so the pointer checks below tell a kept
    // feature image from a fallback to the image itself.
    cv::Mat f1 = pair->img1.clone(), f2 = pair->img2.clone();
    testing::internal::CaptureStdout();
    Nimbrel nimbrel(pair->img1, pair->img2, 3, 2, kCensus, f1, f2, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(nimbrel._features1.data, f1.data);
    EXPECT_EQ(nimbrel._features2.data, f2.data);
}

// Which backward maps a sequence of genFiltered calls computes, and the
// progress lines each call prints.
struct FilterCall {
    // Bit 0 asks for the backward map in _fields[2], bit 1 for the one in _fields[3]. Bit 2 needs
    // no backward map, so flags 4 prints nothing.
    int flags;
    int lines;
    bool back;   // _fields[2] present afterwards
    bool back2;  // _fields[3] present afterwards
};

// The calls run in order on one object, so a later call finds the maps that earlier ones left
// behind.
struct FlagsCase {
    const char* name;
    int r2;
    std::vector<FilterCall> calls;
};

// In the last case, flags 2 makes only _fields[3] (one line), flags 7 adds the missing _fields[2]
// (one line), and flags 1 finds its map present (no line).
TEST_F(NimbrelTest, FilterFlagsComputeEachBackwardMapOnceWhenFirstNeeded)
{
    const FlagsCase cases[] = {
        {"flags 0", 2, {{0, 0, false, false}}},
        {"flags 4", 2, {{4, 0, false, false}}},
        {"flags 7", 2, {{7, 2, true, true}, {7, 0, true, true}}},
        {"r2 0 switches bit 1 off", 0, {{7, 1, true, false}, {2, 0, true, false}}},
        {"bit 0, then bits 0 and 1", 2, {{1, 1, true, false}, {3, 1, true, true}}},
        {"bit 1, then all", 2, {{2, 1, false, true}, {7, 1, true, true}, {1, 0, true, true}}},
    };
    for (const FlagsCase& c : cases) {
        SCOPED_TRACE(c.name);
        int lines = 0;
        // Each case needs a new object, because backward maps stay in it once made.
        Nimbrel* nimbrel = construct(c.r2, &lines);
        for (const FilterCall& call : c.calls) {
            SCOPED_TRACE("flags " + std::to_string(call.flags));
            testing::internal::CaptureStdout();
            nimbrel->genFiltered(5.0f, 50.0f, call.flags);
            EXPECT_EQ(progressLines(testing::internal::GetCapturedStdout()), call.lines);
            // Presence is tested, not use by this call: with r2 0, the second call has flags 2 and
            // still finds the map made by the first.
            EXPECT_EQ(!nimbrel->_fields[2].empty(), call.back);
            EXPECT_EQ(!nimbrel->_fields[3].empty(), call.back2);
        }
        delete nimbrel;
    }
}

// Cost per pixel: 10 per failed check, the distance (below epsilon) per
// passed one; a pixel that failed a check holds the invalid vector.
TEST_F(NimbrelTest, ConsistencyCostsFollowTheChecksThatRan)
{
    // Epsilon must not exceed 5 with two checks: the distances of two passed checks then add up to
    // less than 10 and cannot be mistaken for a failed check.
    const float epsilon = 5.0f;
    struct Case {
        int r2;
        int flags;
        // The number of checks expected to run; with r2 0, flags 7 leaves only the one for bit 0.
        int checks;
    } cases[] = {{2, 0, 0}, {2, 4, 0}, {0, 7, 1}, {2, 1, 1}, {2, 7, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("r2 " + std::to_string(c.r2) + " flags " + std::to_string(c.flags));
        int lines = 0;
        Nimbrel* nimbrel = construct(c.r2, &lines);
        testing::internal::CaptureStdout();
        const cv::Mat2f filtered = nimbrel->genFiltered(epsilon, 50.0f, c.flags);
        testing::internal::GetCapturedStdout();
        const cv::Mat1f cost = nimbrel->_consistency_cost;
        ASSERT_EQ(cost.size(), filtered.size());
        int failed = 0, kept = 0;
        for (int y = 0; y < cost.rows; ++y)
            for (int x = 0; x < cost.cols; ++x) {
                // Splits the cost into failures and distances. A cost of 13.2 means one failed
                // check and a distance of 3.2 from the one that passed; 20 means that both failed.
                const float fails = std::floor(cost(y, x) / 10.0f);
                const float distances = cost(y, x) - 10.0f * fails;
                ASSERT_LE(fails, c.checks);
                // Only passed checks add a distance, so each failure lowers the bound by epsilon.
                // The small margin absorbs float rounding, and keeps the strict comparison true
                // when no check passed and the sum is 0.
                ASSERT_LT(distances, (c.checks - fails) * epsilon + 1e-4f) << y << " " << x;
                // The reverse is not asserted: the region filter can invalidate a pixel without
                // raising its cost.
                if (fails > 0) {
                    ++failed;
                    ASSERT_TRUE(isInvalid(filtered(y, x)));
                }
                const cv::Vec2f v = filtered(y, x);
                // Filtering may drop a vector but never alter it.
                ASSERT_TRUE(isInvalid(v) || v == nimbrel->_fields[1](y, x));
                kept += !isInvalid(v);
            }
        if (c.checks == 0)
            EXPECT_EQ(failed, 0);
        else
            EXPECT_GT(failed, 0) << "the occlusions of the pair fail the check";
        // More than 614 of the 3072 pixels must survive; otherwise a map with every vector invalid
        // would satisfy the loop above.
        EXPECT_GT(kept, cost.rows * cost.cols / 5);
        delete nimbrel;
    }
}

TEST_F(NimbrelTest, RepeatedFilteringGivesNewEqualMapsAndLeavesTheRawMap)
{
    int lines = 0;
    Nimbrel* nimbrel = construct(2, &lines);
    // The first is a shared header, for checking that the buffer stays the same; the second is a
    // deep copy, for checking its contents.
    const cv::Mat2f raw = nimbrel->_fields[1], rawCopy = raw.clone();
    testing::internal::CaptureStdout();
    const cv::Mat2f first = nimbrel->genFiltered(5.0f, 50.0f, 7);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.data, nimbrel->_fields[0].data);
    EXPECT_NE(first.data, raw.data);
    const cv::Mat2f firstCopy = first.clone();
    // Holding a header keeps the old cost buffer allocated, so the next call cannot get the same
    // address by reuse and the pointer comparison below means something.
    const cv::Mat1f firstCost = nimbrel->_consistency_cost, firstCostCopy = firstCost.clone();

    testing::internal::CaptureStdout();
    const cv::Mat2f second = nimbrel->genFiltered(5.0f, 50.0f, 7);
    // Both backward maps exist by now, so nothing is computed that would print a progress line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(second.data, first.data);
    EXPECT_NE(nimbrel->_consistency_cost.data, firstCost.data);
    EXPECT_TRUE(sameBits(second, firstCopy));
    EXPECT_TRUE(sameBits(nimbrel->_consistency_cost, firstCostCopy));
    // The earlier result must also survive the second call, which shows that it was not used as
    // scratch space.
    EXPECT_TRUE(sameBits(first, firstCopy));
    EXPECT_TRUE(sameBits(firstCost, firstCostCopy));

    // Other arguments show nothing of the earlier filtering.
    testing::internal::CaptureStdout();
    // No checks and a region limit of 0 remove nothing, so the result must equal the raw map bit
    // for bit.
    const cv::Mat2f unfiltered = nimbrel->genFiltered(5.0f, 0.0f, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sameBits(unfiltered, rawCopy));
    EXPECT_TRUE(sameBits(nimbrel->_fields[1], rawCopy));
    EXPECT_EQ(nimbrel->_fields[1].data, raw.data);
    EXPECT_EQ(cv::countNonZero(nimbrel->_consistency_cost), 0);
    delete nimbrel;
}

// The region filter runs after the checks, on their result, and leaves the
// consistency costs as the checks made them.
TEST_F(NimbrelTest, RegionFilterRemovesMoreWithoutChangingCosts)
{
    int lines = 0;
    Nimbrel* nimbrel = construct(2, &lines);
    testing::internal::CaptureStdout();
    // The two calls differ only in the region limit, so any difference between their maps comes
    // from the region filter.
    const cv::Mat2f checked = nimbrel->genFiltered(5.0f, 0.0f, 7).clone();
    const cv::Mat1f checkedCost = nimbrel->_consistency_cost.clone();
    const cv::Mat2f regions = nimbrel->genFiltered(5.0f, 1e9f, 7);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sameBits(nimbrel->_consistency_cost, checkedCost));
    int removed = 0;
    for (int y = 0; y < regions.rows; ++y)
        for (int x = 0; x < regions.cols; ++x) {
            // Pixels invalid in both maps reach the comparison too. That works for infinite
            // vectors, which equal themselves; NaN would not.
            if (isInvalid(regions(y, x)) && !isInvalid(checked(y, x)))
                ++removed;
            else
                ASSERT_EQ(regions(y, x), checked(y, x)) << y << " " << x;
        }
    EXPECT_GT(removed, 0);
    delete nimbrel;
}

TEST_F(NimbrelTest, MatchesComeFromTheFilteredMap)
{
    int lines = 0;
    Nimbrel* nimbrel = construct(2, &lines);
    testing::internal::CaptureStdout();
    cv::Mat2f filtered = nimbrel->genFiltered(5.0f, 50.0f, 7);
    testing::internal::GetCapturedStdout();
    // The list is flat, four floats a match: x and y in image 1, then x and y in image 2. Pixel
    // (12, 8) with vector (1.5, -2) gives 12, 8, 13.5, 6.
    const std::vector<float> matches = nimbrel->getEpicMatches(4);
    ASSERT_FALSE(matches.empty());
    ASSERT_EQ(matches.size() % 4, 0u);
    for (size_t i = 0; i < matches.size(); i += 4) {
        const int x = (int)matches[i], y = (int)matches[i + 1];
        // The start point must be a whole pixel, or the lookup in the map would read a truncated
        // position.
        ASSERT_EQ(matches[i], (float)x);
        const cv::Vec2f v = filtered(y, x);
        ASSERT_FALSE(isInvalid(v));
        EXPECT_EQ(matches[i + 2], matches[i] + v[0]);
        EXPECT_EQ(matches[i + 3], matches[i + 1] + v[1]);
        EXPECT_LE(nimbrel->_consistency_cost(y, x), 10000.0f);
    }
    // A write through the returned map is what the selection sees.
    filtered.setTo(cv::Scalar(INFINITY, INFINITY));
    // setTo writes into the buffer shared with _fields[0], so no valid vector is left to select.
    EXPECT_TRUE(nimbrel->getEpicMatches(4).empty());
    EXPECT_TRUE(nimbrel->getEpicMatches(10).empty());
    delete nimbrel;
}

TEST_F(NimbrelTest, LevelsRefineOneBufferOnTheirGrids)
{
    testing::internal::CaptureStdout();
    // An empty flow map starts a new one at this step. Only pixels whose row and column are
    // multiples of 4 get a vector: 12 x 16 = 192 of the 3072.
    const cv::Mat2f coarse =
        Nimbrel::propagateScale(4, 3, pair->img1, pair->img2, kCensus, cv::Mat2f(), cv::Mat(), cv::Mat());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(coarse.size(), pair->img1.size());
    for (int y = 0; y < coarse.rows; ++y)
        for (int x = 0; x < coarse.cols; ++x)
            ASSERT_EQ(isInvalid(coarse(y, x)), y % 4 != 0 || x % 4 != 0) << y << " " << x;

    const cv::Mat2f given = coarse;
    const cv::Mat2f finer =
        Nimbrel::propagateScale(2, 3, pair->img1, pair->img2, kCensus, given, cv::Mat(), cv::Mat());
    // The level refines the buffer it is given, so coarse, given and finer now all show the step 2
    // grid. A caller who needs the coarse map must clone it first.
    EXPECT_EQ(finer.data, given.data);
    for (int y = 0; y < given.rows; ++y)
        for (int x = 0; x < given.cols; ++x)
            ASSERT_EQ(isInvalid(given(y, x)), y % 2 != 0 || x % 2 != 0) << y << " " << x;
}

// Pairs of probe scenarios that must make the same matcher calls in the
// same order (equal maps with one thread), and controls that must not.
TEST(NimbrelProbe, FreshSingleThreadRunsAgreeWhereTheScheduleDoes)
{
    // The equal pairs spell out the schedule: k 3 means steps 8, 4, 2, 1, and a coarsest step of 6
    // means 6, 3, 1. Flags 7 matches direct-3 because bit 2 makes no matcher calls.
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"features-empty", "features-are-images", true},
        {"k3-r6", "levels-8-4-2-1", true},
        {"coarsest-6", "levels-6-3-1", true},
        {"filtered-1", "direct-1", true},
        {"filtered-2", "direct-2", true},
        {"filtered-7", "direct-3", true},
        {"view", "copy", true},
        {"view-level", "copy-level", true},
        {"k0", "features-empty", false},
        {"filtered-1", "filtered-2", false},
    };
    support::RunOptions oneThread;
    // With more threads, the order in which they draw from the shared random generator could vary
    // between runs, and equal schedules could give different maps.
    oneThread.env = {"OMP_NUM_THREADS=1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        std::string maps[2];
        for (int i = 0; i < 2; ++i) {
            const std::string scenario = i ? c.b : c.a;
            const std::string file = "probe-" + scenario + ".maps";
            const ProgramRun run = runProgram({NIMBREL_PROBE, scenario, file}, "probe-" + scenario, oneThread);
            ASSERT_TRUE(run.exitedWith(0)) << run.err;
            maps[i] = support::readWholeFile(file);
            // A 64x48 map takes 8 bytes of size and 24576 of floats, so this catches files without
            // a real map, which would otherwise compare equal.
            ASSERT_GT(maps[i].size(), 64u * 48u);
        }
        EXPECT_EQ(maps[0] == maps[1], c.equal);
    }
}

// Every report names what is wrong; the pipeline scenarios end before the
// progress line, the others after making the object they call.
TEST(NimbrelProbe, BrokenPreconditionsAssertBeforeAnyWork)
{
    struct Case {
        const char* scenario;
        const char* report;
        // Scenarios that first construct a complete object print one line before they reach the
        // failing call.
        int linesBefore;
    } cases[] = {
        {"k-negative", "\"k must lie between 0 and 30\"", 0},
        {"k-31", "\"k must lie between 0 and 30\"", 0},
        {"coarsest-step-equals-rows", "must be smaller than the rows and the columns of the images\"", 0},
        {"coarsest-step-equals-cols", "must be smaller than the rows and the columns of the images\"", 0},
        {"coarsest-step-zero", "\"a scale step must be at least 1\"", 0},
        {"image-sizes", "\"image 1 and image 2 must have the same size\"", 0},
        {"image-types", "\"image 1 and image 2 must have the same type\"", 0},
        {"feature-size", "\"feature image 1 must have the size of the images\"", 0},
        {"feature-types", "\"the two feature images must have the same type\"", 0},
        {"empty-image-with-features", "\"image 1 and image 2 must have the same size\"", 0},
        {"propagate-flow-size",
         "\"a flow map to refine must be a CV_32FC2 map of the size of feature image 1\"", 0},
        {"propagate-step-zero", "\"a scale step must be at least 1\"", 0},
        {"check-back-smaller", "\"the backward flow map must cover the flow map\"", 1},
        {"check-cost-smaller", "\"a consistency cost map must cover the flow map\"", 1},
        {"matches-before-filtered", "Assertion `!_fields[0].empty()' failed", 1},
        {"nan-pixel", "\"the images must hold finite values (no NaN, no infinity)\"", 0},
        {"infinite-feature", "\"the images must hold finite values (no NaN, no infinity)\"", 0},
        {"matches-empty-cost", "\"the cost map must have the size of the flow map (genFiltered makes both)\"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const ProgramRun run = runProgram({NIMBREL_PROBE, c.scenario}, std::string("probe-") + c.scenario);
        // A scenario that gets past its precondition returns 0 from main, so the probe must be
        // built with assertions enabled.
        EXPECT_TRUE(run.aborted()) << run.status;
        // This wording is that of the glibc assert message; another C library may phrase it
        // differently.
        EXPECT_NE(run.err.find("Assertion `"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
        std::string before;
        for (int i = 0; i < c.linesBefore; ++i)
            before += "Generating Nimbrel...\n";
        EXPECT_EQ(run.out, before);
    }
}

// The probe exits with 0 only if it caught cv::Exception, and with 1 if construction succeeded.
// The progress line comes first because it is printed before the first level is blurred.
TEST(NimbrelProbe, EmptyImageExceptionPassesThroughAfterTheProgressLine)
{
    const ProgramRun run = runProgram({NIMBREL_PROBE, "empty-image"}, "probe-empty-image");
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    EXPECT_EQ(run.out, "Generating Nimbrel...\ncv::Exception\n");
}

}  // namespace
