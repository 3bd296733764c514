// Runs one pipeline scenario in a process of its own, for Nimbrel_test.
//
// Usage: Nimbrel_probe SCENARIO [OUTPUT]
//
// Flow scenarios write their flow maps to OUTPUT (rows, columns, then the
// raw floats of each map). The random search draws from one process-wide
// generator, so two scenarios give bitwise equal maps, when run with one
// thread, exactly when they make the same calls into the matcher in the
// same order from a fresh process; the test compares pairs of scenarios
// that must do so.
//
// Precondition scenarios break one precondition and are expected to end
// the process with an assertion before any output.
#include "KD_Patchmatch.h"
#include "Nimbrel.h"
#include "support/pairs.h"
#include "tiny_nimbrel.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

const int kCensus = FlowMapProcessor::CENSUS;

struct Images {
    cv::Mat img1, img2;
};

const Images& pair()
{
    static const Images images = [] {
        synthetic::Pair p = synthetic::defaultPair(cv::Size(64, 48), 7);
        return Images{p.img1, p.img2};
    }();
    return images;
}

// Feature images that differ from the images, so that a swap of images and
// feature images shows in the result.
cv::Mat featuresOf(const cv::Mat& img)
{
    cv::Mat features;
    cv::GaussianBlur(img, features, cv::Size(3, 3), 0.0);
    return features;
}

void write(const std::vector<cv::Mat2f>& maps, const char* path)
{
    FILE* file = std::fopen(path, "wb");
    for (const cv::Mat2f& map : maps) {
        const int size[2] = {map.rows, map.cols};
        std::fwrite(size, sizeof size, 1, file);
        for (int y = 0; y < map.rows; ++y)
            std::fwrite(map.ptr<float>(y), sizeof(float), 2 * map.cols, file);
    }
    std::fclose(file);
}

cv::Mat2f levels(int r, std::vector<int> steps)
{
    const Images& p = pair();
    cv::Mat2f flow;
    for (int step : steps)
        flow = Nimbrel::propagateScale(step, r, p.img1, p.img2, kCensus, flow, cv::Mat(), cv::Mat());
    return flow;
}

cv::Mat2f raw(int r, int k, cv::Mat features1 = cv::Mat(), cv::Mat features2 = cv::Mat())
{
    return Nimbrel(pair().img1, pair().img2, r, 2, kCensus, features1, features2, k)._fields[1];
}

// The backward maps genFiltered leaves in the object for `flags`, and the
// same maps made by direct calls after the same raw flow map.
std::vector<cv::Mat2f> backwardByFilter(int flags)
{
    const Images& p = pair();
    Nimbrel nimbrel(p.img1, p.img2, 3, 2, kCensus, featuresOf(p.img1), featuresOf(p.img2), 2);
    nimbrel.genFiltered(5.0f, 50.0f, flags);
    return {nimbrel._fields[2], nimbrel._fields[3]};
}

std::vector<cv::Mat2f> backwardByHand(int flags)
{
    const Images& p = pair();
    const cv::Mat f1 = featuresOf(p.img1), f2 = featuresOf(p.img2);
    Nimbrel nimbrel(p.img1, p.img2, 3, 2, kCensus, f1, f2, 2);
    cv::Mat2f back, back2;
    if (flags & 1)
        back = Nimbrel::genNimbrel(p.img2, p.img1, 3, 4, kCensus, f2, f1);
    if (flags & 2)
        back2 = Nimbrel::genNimbrel(p.img2, p.img1, 2, 4, kCensus, f2, f1);
    return {back, back2};
}

// The views of a 96x64 window into a larger pair, or copies of their
// pixels: a host's views must count as whole images.
Images windowOfLargePair(bool copy)
{
    static const synthetic::Pair large = synthetic::defaultPair(cv::Size(128, 96), 7);
    const cv::Rect window(16, 20, 96, 64);
    Images images{large.img1(window), large.img2(window)};
    if (copy)
        images = Images{images.img1.clone(), images.img2.clone()};
    return images;
}

cv::Mat2f rawOfWindow(bool copy)
{
    const Images w = windowOfLargePair(copy);
    return Nimbrel(w.img1, w.img2, 3, 2, kCensus, cv::Mat(), cv::Mat(), 2)._fields[1];
}

// One scale level on the window itself: the matcher's own images are the
// views (the pipeline hands it blurred copies).
cv::Mat2f levelOfWindow(bool copy)
{
    const Images w = windowOfLargePair(copy);
    KD_Patchmatch matcher(w.img1, w.img2, 1, 3, w.img1, w.img2, 4, 3);
    matcher._matching_method = FlowMapProcessor::CENSUS;
    matcher._matching_options = 1;
    matcher.calculateANNFlow(1);
    matcher.autoPropagate(4, false, 0, 1.0f, 1);
    return matcher._flow;
}

// A copy of image 1 of the pair with one bad value.
cv::Mat withValue(float value)
{
    cv::Mat image = pair().img1.clone();
    image.at<cv::Vec3f>(5, 7)[1] = value;
    return image;
}

using Maps = std::function<std::vector<cv::Mat2f>()>;

const std::map<std::string, Maps>& flowScenarios()
{
    static const std::map<std::string, Maps> scenarios = {
        {"features-empty", [] { return std::vector<cv::Mat2f>{raw(3, 2)}; }},
        {"features-are-images", [] { return std::vector<cv::Mat2f>{raw(3, 2, pair().img1, pair().img2)}; }},
        {"k0", [] { return std::vector<cv::Mat2f>{raw(3, 0)}; }},
        {"k3-r6", [] { return std::vector<cv::Mat2f>{raw(6, 3)}; }},
        {"levels-8-4-2-1", [] { return std::vector<cv::Mat2f>{levels(6, {8, 4, 2, 1})}; }},
        {"coarsest-6",
         [] {
             return std::vector<cv::Mat2f>{Nimbrel::genNimbrel(pair().img1, pair().img2, 3, 6,
                                                               kCensus, cv::Mat(), cv::Mat())};
         }},
        {"levels-6-3-1", [] { return std::vector<cv::Mat2f>{levels(3, {6, 3, 1})}; }},
        {"filtered-1", [] { return backwardByFilter(1); }},
        {"direct-1", [] { return backwardByHand(1); }},
        {"filtered-2", [] { return backwardByFilter(2); }},
        {"direct-2", [] { return backwardByHand(2); }},
        {"filtered-7", [] { return backwardByFilter(7); }},
        {"direct-3", [] { return backwardByHand(3); }},
        {"view", [] { return std::vector<cv::Mat2f>{rawOfWindow(false)}; }},
        {"copy", [] { return std::vector<cv::Mat2f>{rawOfWindow(true)}; }},
        {"view-level", [] { return std::vector<cv::Mat2f>{levelOfWindow(false)}; }},
        {"copy-level", [] { return std::vector<cv::Mat2f>{levelOfWindow(true)}; }},
    };
    return scenarios;
}

cv::Mat image(int rows, int cols, int type = CV_32FC3)
{
    return cv::Mat(rows, cols, type, cv::Scalar::all(1));
}

const std::map<std::string, std::function<void()>>& preconditionScenarios()
{
    static const std::map<std::string, std::function<void()>> scenarios = {
        {"k-negative", [] { raw(3, -1); }},
        {"k-31", [] { raw(3, 31); }},
        {"coarsest-step-equals-rows",
         [] { Nimbrel(image(16, 64), image(16, 64), 3, 2, kCensus, cv::Mat(), cv::Mat(), 4); }},
        {"coarsest-step-equals-cols",
         [] { Nimbrel(image(64, 16), image(64, 16), 3, 2, kCensus, cv::Mat(), cv::Mat(), 4); }},
        {"coarsest-step-zero",
         [] { Nimbrel::genNimbrel(pair().img1, pair().img2, 3, 0, kCensus, cv::Mat(), cv::Mat()); }},
        {"image-sizes",
         [] { Nimbrel(image(48, 64), image(48, 63), 3, 2, kCensus, cv::Mat(), cv::Mat(), 1); }},
        {"image-types",
         [] { Nimbrel(image(48, 64), image(48, 64, CV_64FC3), 3, 2, kCensus, cv::Mat(), cv::Mat(), 1); }},
        {"feature-size",
         [] { Nimbrel(image(48, 64), image(48, 64), 3, 2, kCensus, image(47, 64), cv::Mat(), 1); }},
        {"feature-types",
         [] {
             Nimbrel(image(48, 64), image(48, 64), 3, 2, kCensus, image(48, 64, CV_32FC1),
                     cv::Mat(), 1);
         }},
        {"empty-image-with-features",
         [] { Nimbrel(cv::Mat(), image(48, 64), 3, 2, kCensus, image(48, 64), image(48, 64), 1); }},
        {"propagate-flow-size",
         [] {
             Nimbrel::propagateScale(1, 3, image(48, 64), image(48, 64), kCensus,
                                     cv::Mat2f(48, 63, cv::Vec2f(0, 0)), cv::Mat(), cv::Mat());
         }},
        {"propagate-step-zero",
         [] {
             Nimbrel::propagateScale(0, 3, image(48, 64), image(48, 64), kCensus, cv::Mat2f(),
                                     cv::Mat(), cv::Mat());
         }},
        {"check-back-smaller",
         [] {
             cv::Mat2f flow(5, 6, cv::Vec2f(0, 0));
             tinyNimbrel().forwardBackwardInconsisitencies(flow, cv::Mat2f(5, 5, cv::Vec2f(0, 0)),
                                                      5.0f, cv::Mat1f());
         }},
        {"check-cost-smaller",
         [] {
             cv::Mat2f flow(5, 6, cv::Vec2f(0, 0));
             tinyNimbrel().forwardBackwardInconsisitencies(flow, cv::Mat2f(5, 6, cv::Vec2f(0, 0)),
                                                      5.0f, cv::Mat1f(4, 6, 0.0f));
         }},
        {"nan-pixel",
         [] { Nimbrel(withValue(NAN), pair().img2, 3, 2, kCensus, cv::Mat(), cv::Mat(), 1); }},
        {"infinite-feature",
         [] {
             Nimbrel(pair().img1, pair().img2, 3, 2, kCensus, withValue(INFINITY), pair().img2, 1);
         }},
        {"matches-empty-cost",
         [] { tinyNimbrel().sparseMatchesList(cv::Mat2f(6, 6, cv::Vec2f(0, 0)), cv::Mat1f(), 4); }},
        {"matches-before-filtered",
         [] {
             Nimbrel nimbrel(pair().img1, pair().img2, 3, 2, kCensus, cv::Mat(), cv::Mat(), 0);
             nimbrel.getEpicMatches(4);
         }},
    };
    return scenarios;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string scenario = argv[1];
    const auto flow = flowScenarios().find(scenario);
    if (flow != flowScenarios().end() && argc == 3) {
        write(flow->second(), argv[2]);
        return 0;
    }
    const auto precondition = preconditionScenarios().find(scenario);
    if (precondition != preconditionScenarios().end()) {
        precondition->second();
        return 0;
    }
    if (scenario == "empty-image") {
        // OpenCV rejects the empty image while the first level is blurred;
        // the pipeline lets its exception through.
        try {
            Nimbrel(cv::Mat(), pair().img2, 3, 2, kCensus, cv::Mat(), cv::Mat(), 1);
        } catch (const cv::Exception&) {
            std::cout << "cv::Exception" << std::endl;
            return 0;
        }
        return 1;
    }
    std::cerr << "unknown scenario " << scenario << std::endl;
    return 2;
}
