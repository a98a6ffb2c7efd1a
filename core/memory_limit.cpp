#include "core/memory_limit.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace harvo {

namespace {

constexpr double kMegabyte = 1048576.0;

// The megabytes HARVO_MEMORY allows; none when it is not set to a whole
// number from 1 to 2^40.
std::optional<double> memory_setting() {
    const char* text = std::getenv("HARVO_MEMORY");
    if (!text || *text < '0' || *text > '9') return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*end != '\0' || n < 1 || n > (1ull << 40)) return std::nullopt;
    return static_cast<double>(n);
}

}  // namespace

double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

double memory_limit() {
    if (const std::optional<double> mb = memory_setting()) return *mb * kMegabyte;
    return physical_memory();
}

std::string memory_limit_text() {
    if (memory_setting()) return "HARVO_MEMORY allows " + megabytes(memory_limit());
    return "this machine has " + megabytes(memory_limit());
}

std::string megabytes(double bytes) {
    char text[400];
    std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / kMegabyte));
    return text;
}

}  // namespace harvo
