// One option line of the driver, from a fresh set of option variables.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/option_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harvo::hg = harvo::Options{};
    (void)harvo::process_cmdline(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
