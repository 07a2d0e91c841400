// The fault points live with the platform layer, whose file operations are
// the first points to fail.
#pragma once
#include "platform/fault_points.h"
