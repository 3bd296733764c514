#include "KD_Patchmatch.h"
