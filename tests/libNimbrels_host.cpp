// Uses libNimbrels as a host program would: constructs the pipeline, then
// calls genFiltered and getEpicMatches in this order, and checks what they
// return on a synthetic pair with known flow. Prints every failed check and
// exits with status 1 if there was one.
#include "Nimbrel.h"
#include "support/bits.h"
#include "support/pairs.h"

#include <cmath>
#include <iostream>
#include <vector>

namespace {

// Failed checks are counted here instead of ending the run, so one run reports them all. Control
// follows the pipeline: the raw map is measured against the true flow, the filtered map against
// the raw one, and the matches against the filtered map.
int failures = 0;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::cout << "failed: " << what << std::endl;
        ++failures;
    }
}

using support::isInvalid;

}  // namespace

int main()
{
    const synthetic::Pair pair = synthetic::defaultPair(cv::Size(160, 120), 3);
    Nimbrel* nimbrel = new Nimbrel(pair.img1, pair.img2, 6, 5, 3, cv::Mat(), cv::Mat(), 2);
    const cv::Mat2f raw = nimbrel->_fields[1];
    check(raw.size() == pair.img1.size() && raw.type() == CV_32FC2, "raw flow map of the image's size");

    double errorSum = 0;
    int visible = 0;
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x)
            if (pair.visible(y, x)) {
                // The norm of the difference is the Euclidean distance between the two vectors:
                // (3, 4) off counts as 5 pixels.
                errorSum += cv::norm(raw(y, x) - pair.flow(y, x));
                ++visible;
            }
    // With no visible pixel this is 0.0 / 0, a NaN, which compares false and so fails the check.
    check(errorSum / visible < 2.0, "raw flow close to the true flow");

    const cv::Mat2f filtered = nimbrel->genFiltered(5.0f, 50.0f, 7);
    check(filtered.data == nimbrel->_fields[0].data, "filtered map shares _fields[0]");
    check(!nimbrel->_fields[2].empty() && !nimbrel->_fields[3].empty(), "both backward maps computed");
    int kept = 0;
    for (int y = 0; y < filtered.rows; ++y)
        for (int x = 0; x < filtered.cols; ++x) {
            const cv::Vec2f v = filtered(y, x);
            kept += !isInvalid(v);
            check(isInvalid(v) || v == raw(y, x), "filtered vectors are raw vectors");
        }
    // At least one vector has to go: a 160 x 120 map may keep 19199 at most.
    check(kept > visible / 2 && kept < raw.rows * raw.cols, "filtering keeps most and removes some");

    const std::vector<float> matches = nimbrel->getEpicMatches(4);
    check(!matches.empty() && matches.size() % 4 == 0, "a list of matches");
    // Four floats make one match, x, y, x + u, y + v: pixel (8, 12) with vector (3, -1) gives 8,
    // 12, 11, 11.
    for (size_t i = 0; i + 3 < matches.size(); i += 4) {
        const int x = (int)matches[i], y = (int)matches[i + 1];
        const cv::Vec2f v = filtered(y, x);
        check(!isInvalid(v) && matches[i + 2] == matches[i] + v[0] && matches[i + 3] == matches[i + 1] + v[1],
              "every match is a filtered vector");
    }
    delete nimbrel;
    check(raw.rows == pair.img1.rows && !isInvalid(raw(0, 0)), "the raw map outlives the object");

    std::cout << (failures ? "libNimbrels host: FAILED" : "libNimbrels host: ok") << std::endl;
    return failures ? 1 : 0;
}
