#include "core/cpu/arm_core.h"
