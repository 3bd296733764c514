#include "kdtree.h"
