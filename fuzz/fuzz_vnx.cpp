// A VNX instruction file, then its listing and the option line made from it.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "fuzz_input.h"
#include "tube/vnx_file.h"
#include "tube/vnx_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harvo::VnxK7n vnx;
    std::ostringstream console;
    harvo::read_vnx_k7n(harvo::fuzz::input_file(data, size), vnx, console);
    std::ostringstream listing;
    harvo::write_vnx(vnx, listing);
    (void)harvo::vnx_to_commands(vnx);
    return 0;
}
