// The memory a run may hold, for the checks made before large arrays are
// read or made: a run that would need more stops with a message instead of
// being ended by the system for want of memory.
#pragma once

#include <cmath>
#include <string>

namespace harvo {

// Bytes of the machine's physical memory; 0 when it does not tell.
double physical_memory();

// What a run may hold: the machine's memory, or less when the program that
// drives the run says so.
struct MemoryLimit {
    double bytes = 0.0;   // 0: unknown, nothing is refused
    bool machine = true;  // the machine's memory, not a caller's figure

    static MemoryLimit of_machine() { return {physical_memory(), true}; }
    static MemoryLimit of_bytes(double b) { return {b, false}; }

    // Whether `need` bytes fit (a figure that is no number never does).
    [[nodiscard]] bool fits(double need) const { return bytes <= 0.0 ? !std::isnan(need) : need <= bytes; }
    // The limit in words, for a message: "this machine has N MB" or "the run
    // may use N MB".
    [[nodiscard]] std::string text() const;
};

// Bytes as whole megabytes (1048576 bytes), rounded up: "N MB".
std::string megabytes(double bytes);

}  // namespace harvo
