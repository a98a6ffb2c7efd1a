#include "core/memory_limit.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace harvo {

double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

std::string MemoryLimit::text() const {
    return (machine ? "this machine has " : "the run may use ") + megabytes(bytes);
}

std::string megabytes(double bytes) {
    char text[400];
    std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1048576.0));
    return text;
}

}  // namespace harvo
