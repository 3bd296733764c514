#include "costKernels.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace {

// What the processor and the operating system support (the checks include
// the saved register state).
bool runsAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool runsAvx512()
{
    __builtin_cpu_init();
    return runsAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}

const CostKernels& kernelsOf(KernelSet set)
{
    switch (set) {
    case KernelSet::Avx512: return kAvx512Kernels;
    case KernelSet::Avx2: return kAvx2Kernels;
    case KernelSet::Generic: break;
    }
    return kGenericKernels;
}

// The active set, chosen on first use (a function-local static, so the
// first use may come from any thread); atomic, so that useKernelSet and the
// threads computing costs never race, whichever threads they run on.
std::atomic<const CostKernels*>& active()
{
    static std::atomic<const CostKernels*> kernels{&kernelsOf(offeredKernelSets().back())};
    return kernels;
}

}  // namespace

const CostKernels& activeCostKernels()
{
    return *active().load(std::memory_order_relaxed);
}

std::vector<KernelSet> offeredKernelSets()
{
    std::vector<KernelSet> sets{KernelSet::Generic};
    if (runsAvx2())
        sets.push_back(KernelSet::Avx2);
    if (runsAvx512())
        sets.push_back(KernelSet::Avx512);
    return sets;
}

void useKernelSet(KernelSet set)
{
    const std::vector<KernelSet> offered = offeredKernelSets();
    assert(std::find(offered.begin(), offered.end(), set) != offered.end() &&
           "this processor does not run that kernel set");
    active().store(&kernelsOf(set), std::memory_order_relaxed);
}

const char* kernelSetName(KernelSet set)
{
    switch (set) {
    case KernelSet::Avx512: return "AVX512";
    case KernelSet::Avx2: return "AVX2";
    case KernelSet::Generic: break;
    }
    return "Generic";
}
