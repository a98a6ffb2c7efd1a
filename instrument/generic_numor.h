// A self-describing numor: each parameter block becomes a list of named
// values, the names taken from the text lines the numor itself carries.
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

inline constexpr int kGenericNameLen = 40;
inline constexpr int kGenericValueLen = 80;

// Named texts, reals and integers: names (40 characters) and values, n of each
// (the counts list of a K40 numor has one name for all its values).
struct BasicNumC {
    int n = 0;
    Array1<std::string> names;
    Array1<std::string> cvalues;  // 80 characters each
};
struct BasicNumR {
    int n = 0;
    Array1<std::string> names;
    Array1<float> rvalues;
};
struct BasicNumI {
    int n = 0;
    Array1<std::string> names;
    Array1<int> ivalues;
};

// Texts the numor does not provide hold character code 0 in every position.
struct GenericNumor {
    int numor = 0;
    std::string instrm = std::string(4, '\0');
    std::string exp_name = std::string(10, '\0');
    std::string date = std::string(20, '\0');
    std::string title = std::string(80, '\0');
    BasicNumC sample_info;
    BasicNumR optics_reactor;
    BasicNumR mono_motors;
    BasicNumR diff_motors;
    BasicNumR det_das;
    BasicNumI daq_flags;
    BasicNumR daq_params;
    BasicNumR sample_status;
    BasicNumI counts_info;
};

// Reads an ASCII numor of the K40 layout (R, two A, S, six F and one J block)
// into the record, which is emptied first. Failures: err_vorn (flag, ierr 1).
void read_numor_generic(std::string_view filename, GenericNumor& num);

// Writes the record as sectioned text; the parameter sections follow the
// instrument code (K40 or K3N).
void write_generic_numor(const GenericNumor& num, std::ostream& unit = std::cout);

}  // namespace harvo
