// The matching-cost kernels and the choice among their instruction sets.
//
// A kernel computes one cost of FlowMapProcessor::compare from the
// PatchGeometry of a target inside image 2. Contract of every kernel, in
// every set:
// - Its result equals the reference cost bit for bit: the samples, the
//   bilinear values (patchGeometry.h), the sums and their order are those
//   of the cost's definition, which tests/flowMapProcessor_test.cpp writes
//   out as a plain loop, at any channel count, step, radius and target.
// - It reads only floats of the two padded images, between their first
//   float and end1 / end2; it may read floats around the samples that the
//   cost does not use, never outside the buffers. It writes nothing but its
//   own automatic storage and allocates nothing, so any number of threads
//   may run it at once.
//
// The sets: Generic (any x86-64 processor), AVX2, and AVX-512 (F, VL, BW
// and DQ, with AVX2). The AVX2 and AVX-512 sets have kernels of their own
// for census on three channels and L2 on 3 and 30 channels (AVX-512: census
// and L2 on 30; its L2 on 3 channels is the AVX2 one); every other case goes
// to the generic code, compiled for the set's instruction set. The widest
// set that the processor runs is picked on first use.
#pragma once

#include "patchGeometry.h"

#include <vector>

enum class KernelSet { Generic, Avx2, Avx512 };

struct CostKernels {
    KernelSet set;
    float (*l2)(const PatchGeometry&);
    float (*ncc)(const PatchGeometry&);
    float (*census)(const PatchGeometry&);
};

// The kernels compare() uses: the widest set the processor runs, unless a
// test or benchmark chose another with useKernelSet.
const CostKernels& activeCostKernels();

// The sets this processor runs, narrowest first; Generic always.
std::vector<KernelSet> offeredKernelSets();

// For tests and benchmarks: makes `set`, one that offeredKernelSets lists,
// the active set. Not to be called while costs are computed.
void useKernelSet(KernelSet set);

// "Generic", "AVX2" or "AVX512".
const char* kernelSetName(KernelSet set);

// The tables of the three sets, one per unit.
extern const CostKernels kGenericKernels;
extern const CostKernels kAvx2Kernels;
extern const CostKernels kAvx512Kernels;
