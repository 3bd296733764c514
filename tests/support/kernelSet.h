// Scoped choice of the cost kernel set: a test or benchmark that picks one
// leaves the widest set active again, as the processor would pick it.
#pragma once

#include "costKernels.h"

namespace support {

class KernelSetGuard {
public:
    // Makes `set`, one that offeredKernelSets() lists, the active set until
    // destruction.
    explicit KernelSetGuard(KernelSet set) : _saved(activeCostKernels().set) { useKernelSet(set); }
    ~KernelSetGuard() { useKernelSet(_saved); }

    KernelSetGuard(const KernelSetGuard&) = delete;
    KernelSetGuard& operator=(const KernelSetGuard&) = delete;

private:
    KernelSet _saved;
};

}  // namespace support
