// An instrument definition file, then the instrument written back in both forms.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "fuzz_input.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_file.h"
#include "instrument/instrument_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harvo::init_current_instrument();
    harvo::read_current_instrm(harvo::fuzz::input_file(data, size));
    std::ostringstream listing, keywords;
    harvo::write_current_instrm_data(&listing);
    harvo::write_current_instrm_data(&keywords, true);
    return 0;
}
