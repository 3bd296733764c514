#include "runFailure.h"

#include "outputFile.h"

#include <opencv2/core.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>

namespace {

std::atomic<bool> outcomeReported{false};

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// No caller can take an exception that leaves a thread, so it ends the
// process here. Everything is computed before the first output is
// replaced, so no file has been changed by then.
[[noreturn]] void reportEscapedException()
{
    const std::exception_ptr error = std::current_exception();
    if (!error)
        std::abort();
    static std::atomic_flag reporting = ATOMIC_FLAG_INIT;
    if (reporting.test_and_set())
        for (;;)  // another thread reports and ends the process
            pause();
    outcomeReported = true;
    std::cout << "Error: " << describeException(error) << "\n" << std::flush;
    removePendingTemporaryFile();
    std::_Exit(1);
}

// OpenMP ends the process with status 1 when it cannot start a thread,
// after its own message on standard error.
void reportUnexpectedExit()
{
    if (!outcomeReported)
        std::cout << "Error: a thread could not be started (out of memory?).\n" << std::flush;
}

}  // namespace

void reportFailuresOutsideTheRun()
{
    std::set_terminate(reportEscapedException);
    std::atexit(reportUnexpectedExit);
}

void runOutcomeReported()
{
    outcomeReported = true;
}

std::string describeException(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "out of memory.";
    } catch (const cv::Exception& exception) {
        return exception.code == cv::Error::StsNoMem ? "out of memory." : firstLine(exception.err);
    } catch (const std::exception& exception) {
        return firstLine(exception.what());
    } catch (...) {
        return "unknown exception.";
    }
}
