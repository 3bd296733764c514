// main of a probe program: Usage: PROBE SCENARIO (see probe.h).
#include "probe.h"

#include <iostream>

// Turns a scenario's result into the exit status. Both negative markers are handled before the
// final return, since a POSIX status keeps only eight bits and -1 would arrive as 255.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << probe::kProbeName << " SCENARIO" << std::endl;
        return 2;
    }
    const int status = probe::runScenario(argv[1]);
    if (status == probe::kUnknownScenario) {
        std::cerr << "unknown scenario " << argv[1] << std::endl;
        return 2;
    }
    if (status == probe::kScenarioReturned) {
        std::cout << "scenario returned" << std::endl;
        return 0;
    }
    return status;
}
