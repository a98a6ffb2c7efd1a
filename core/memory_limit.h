// The memory a run may hold, for the checks made before large arrays are
// read or made: a run that would need more stops with a message instead of
// being ended by the system for want of memory.
#pragma once

#include <string>

namespace harvo {

// Bytes of the machine's physical memory; 0 when it does not tell.
double physical_memory();

// Bytes a run may hold: HARVO_MEMORY megabytes when it holds a whole number
// from 1 to 2^40, otherwise the machine's physical memory; 0 when the machine
// does not tell (nothing is then refused).
double memory_limit();

// The limit in words, for a message: "this machine has N MB" or
// "HARVO_MEMORY allows N MB".
std::string memory_limit_text();

// Bytes as whole megabytes (1048576 bytes), rounded up: "N MB".
std::string megabytes(double bytes);

}  // namespace harvo
