// How a run of the command-line program ends when it fails outside its own
// checks: an exception of OpenCV or of the standard library (in practice
// memory or threads that run out), also one that leaves a worker thread of
// OpenMP or of OpenCV's pool, or OpenMP ending the process because it cannot
// start a thread. Each ends with one line "Error: ..." on standard output
// (std::cout, wherever it points then) and status 1.
#pragma once

#include <exception>
#include <string>

// From now on an exception that leaves a thread, and an exit before
// runOutcomeReported, are reported as above. An exception that leaves a
// thread ends the process at once, after removing the temporary file being
// written; a termination without an exception still aborts.
void reportFailuresOutsideTheRun();

// The run has reported its outcome itself (a normal return or a caught
// exception); a later exit is no failure.
void runOutcomeReported();

// The one-line reason for an exception: "out of memory." for memory that
// ran out, else the first line of its text.
std::string describeException(const std::exception_ptr& error);
