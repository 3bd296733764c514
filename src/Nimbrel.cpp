#include "Nimbrel.h"
