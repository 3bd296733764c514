// The generic kernel set, compiled for the baseline instruction set.
#include "costKernels.h"
#include "genericCost.h"

const CostKernels kGenericKernels = {KernelSet::Generic, genericL2, genericNcc, genericCensus};
