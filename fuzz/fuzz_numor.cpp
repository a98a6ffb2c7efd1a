// ASCII numors of every powder instrument, through the block reader. The first
// byte picks the instrument and whether only the header is read.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "instrument/powder_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const codes[] = {"K3M", "K3N", "K7N", "K5", "K40"};
    const std::string& file = harvo::fuzz::input_file(data + 1, size - 1);
    harvo::PowderNumor num;
    harvo::read_powder_numor(file, codes[data[0] % 5], num, (data[0] & 0x80) != 0);
    return 0;
}
