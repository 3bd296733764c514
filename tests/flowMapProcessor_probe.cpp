// Runs one FlowMapProcessor scenario that ends the process, so that the test
// can check the message, the exit status and the assertion report from the
// outside. Usage: flowMapProcessor_probe SCENARIO
#include "flowMapProcessor.h"
#include "probe.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

cv::Mat smallImage()
{
    return cv::Mat(4, 5, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
}

// A ready processor on two small images, census at step 1.
FlowMapProcessor readyProcessor()
{
    FlowMapProcessor processor(smallImage(), smallImage(), 1, 1, FlowMapProcessor::CENSUS);
    processor._matching_options = 1;
    return processor;
}

}  // namespace

const char* const probe::kProbeName = "flowMapProcessor_probe";

int probe::runScenario(const char* scenario)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (!std::strcmp(scenario, "valid")) {
        FlowMapProcessor processor = readyProcessor();
        return processor.compare(1, 1, 1.5f, 1.5f) == 0 ? 0 : 3;
    }
    if (!std::strcmp(scenario, "empty-first"))
        FlowMapProcessor(cv::Mat(), smallImage(), 1, 1, FlowMapProcessor::CENSUS);
    else if (!std::strcmp(scenario, "empty-second"))
        FlowMapProcessor(smallImage(), cv::Mat(), 1, 1, FlowMapProcessor::CENSUS);
    else if (!std::strcmp(scenario, "zero-rows-second"))
        FlowMapProcessor(smallImage(), cv::Mat(0, 5, CV_32FC3), 1, 1, FlowMapProcessor::CENSUS);
    else if (!std::strcmp(scenario, "options-zero"))
        FlowMapProcessor(smallImage(), smallImage(), 0, 1, FlowMapProcessor::CENSUS);
    else if (!std::strcmp(scenario, "options-negative"))
        FlowMapProcessor(smallImage(), smallImage(), -1, 1, FlowMapProcessor::CENSUS);
    else if (!std::strcmp(scenario, "options-zero-empty"))
        FlowMapProcessor(cv::Mat(), cv::Mat(), 0, 1, FlowMapProcessor::CENSUS);
    else if (!std::strcmp(scenario, "nan-x2"))
        readyProcessor().compare(1, 1, nan, 1.0f);
    else if (!std::strcmp(scenario, "wrong-method")) {
        FlowMapProcessor processor = readyProcessor();
        processor._matching_method = (FlowMapProcessor::MATCHING_METHOD)0;
        processor.compare(1, 1, 1.0f, 1.0f);
    } else if (!std::strcmp(scenario, "step-zero")) {
        FlowMapProcessor processor = readyProcessor();
        processor._matching_options = 0;
        processor.compare(1, 1, 1.0f, 1.0f);
    } else {
        return probe::kUnknownScenario;
    }
    // Every scenario above must end the process before it gets here.
    return probe::kScenarioReturned;
}
