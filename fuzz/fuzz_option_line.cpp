// One option line of the driver, with fresh run settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/option_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harvo::RunSettings run;
    (void)harvo::process_cmdline(std::string_view(reinterpret_cast<const char*>(data), size), run);
    return 0;
}
