// Scoped OpenMP team size: a test or benchmark that sets it leaves the
// process's default as it found it.
#pragma once

#include <omp.h>

namespace support {

class ThreadCountGuard {
public:
    // Only restores the team size on destruction.
    ThreadCountGuard() : _saved(omp_get_max_threads()) {}
    // Sets the team size to `threads` until destruction.
    explicit ThreadCountGuard(int threads) : ThreadCountGuard() { omp_set_num_threads(threads); }
    ~ThreadCountGuard() { omp_set_num_threads(_saved); }

    ThreadCountGuard(const ThreadCountGuard&) = delete;
    ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

private:
    int _saved;
};

}  // namespace support
