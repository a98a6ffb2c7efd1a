/*
 * Converts std::clock ticks to CPU seconds, dividing in double precision.
 */
#include "core/cpu_time.h"

#include <ctime>

namespace harvo {

float cpu_seconds() { return static_cast<float>(static_cast<double>(std::clock()) / CLOCKS_PER_SEC); }

}  // namespace harvo
