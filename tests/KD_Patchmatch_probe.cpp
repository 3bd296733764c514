// Runs one matcher or kd-tree scenario in a process of its own, so that the
// tests can check from the outside what only a fresh process shows (the
// generator's first results) and how broken preconditions end the process.
// Usage: KD_Patchmatch_probe SCENARIO
#include "KD_Patchmatch.h"
#include "kdtree.h"
#include "probe.h"

#include <opencv2/core.hpp>

#include <cstring>
#include <iostream>

namespace {

cv::Mat image(int rows, int cols, int type = CV_32FC3)
{
    return cv::Mat(rows, cols, type, cv::Scalar::all(0.5));
}

// A census matcher on two constant images of the given size, step 1.
struct Matcher : KD_Patchmatch {
    Matcher(int rows, int cols)
        : KD_Patchmatch(image(rows, cols), image(rows, cols), 1, 1, cv::Mat(), cv::Mat(), 4, -1)
    {
        _matching_method = FlowMapProcessor::CENSUS;
        _matching_options = 1;
    }
};

}  // namespace

const char* const probe::kProbeName = "KD_Patchmatch_probe";

int probe::runScenario(const char* scenario)
{
    if (!std::strcmp(scenario, "fastrand")) {
        const int first = fastrand();
        const int second = fastrand();
        const int third = fastrand();
        std::cout << first << " " << second << " " << third << std::endl;
        return 0;
    }
    if (!std::strcmp(scenario, "fromKD-without-toKD"))
        KD_Patchmatch(image(4, 4), image(4, 4), 1, 1, cv::Mat(), image(4, 4), 4, -1);
    else if (!std::strcmp(scenario, "too-many-columns"))
        KD_Patchmatch(image(1, 32768), image(1, 32768), 1, 0, cv::Mat(), cv::Mat(), 4, -1);
    else if (!std::strcmp(scenario, "too-many-rows"))
        KD_Patchmatch(image(4, 4), image(32768, 1), 1, 0, cv::Mat(), cv::Mat(), 4, -1);
    else if (!std::strcmp(scenario, "largest-image")) {
        KD_Patchmatch(image(32767, 1), image(1, 32767), 1, 0, cv::Mat(), cv::Mat(), 4, -1);
        return 0;
    } else if (!std::strcmp(scenario, "four-channel-descriptors")) {
        KD_Patchmatch m(image(6, 6), image(6, 6), 1, 1, image(6, 6, CV_32FC4), image(6, 6, CV_32FC4),
                        4, 1);
        m.calcElement(2, 2, m._toKDPadded);
    } else if (!std::strcmp(scenario, "one-grid-row"))
        Matcher(4, 9).propagate(4, 1, false, 0);
    else if (!std::strcmp(scenario, "one-grid-column"))
        Matcher(9, 4).propagate(-1, -4, false, 0);
    else if (!std::strcmp(scenario, "negative-count")) {
        Matcher m(4, 4);
        m._propagationCount = -3;
        m.autoPropagate(1, false, 0, 0.0f, 1);
    } else if (!std::strcmp(scenario, "mask-choosing-nothing")) {
        Matcher m(4, 4);
        m.createTree(cv::Mat_<unsigned char>(4, 4, (unsigned char)0), 4);
    } else if (!std::strcmp(scenario, "unbuilt-tree")) {
        KdTree tree;
        element<27> query = {};
        tree.root.queryNode(query);
    } else {
        return probe::kUnknownScenario;
    }
    // Every scenario above must end the process before it gets here.
    return probe::kScenarioReturned;
}
