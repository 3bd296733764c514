// The frame shared by the probe programs. A probe runs the one scenario
// named on its command line in a process of its own, so that a test can
// check from the outside what only a fresh process shows and how the
// process ends. Each probe defines kProbeName and runScenario; main, in
// probe_main.cpp, does the rest.
#pragma once

namespace probe {

// What runScenario returns for a scenario it does not know.
constexpr int kUnknownScenario = -1;
// What it returns when a scenario that must end the process came back.
constexpr int kScenarioReturned = -2;

// The probe's name, for its usage message.
extern const char* const kProbeName;

// Runs `scenario`; returns the process's exit status, or one of the above.
int runScenario(const char* scenario);

}  // namespace probe
