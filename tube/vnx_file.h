// The VNX instruction file of a K7N run: which NeXus scans to read, the
// integration window and method, normalisation, calibration, output names and
// switches; and its listing.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/farray.h"
#include "instrument/diffractometer.h"

namespace harvo {

// Widths of the record's texts: values longer than these are cut.
inline constexpr int kVnxGenLen = 8;
inline constexpr int kVnxInstrmLen = 12;
inline constexpr int kVnxSuffixLen = 20;
inline constexpr int kVnxPathLen = 512;
// Most scans one VNX file may name: every scan of a run is held in memory at
// once, so a larger count is a mistake in the file, never a run.
inline constexpr int kVnxMaxScans = 10000;

// Width nz2 - nz1 + 1 of the pixel window nz1..nz2; a width beyond the range
// of an int stands at its nearest end (a window of every pixel, or of none).
inline int window_width(int nz1, int nz2) {
    const std::int64_t w = static_cast<std::int64_t>(nz2) - nz1 + 1;
    return static_cast<int>(std::clamp<std::int64_t>(w, INT_MIN, INT_MAX));
}

// Texts are kept without trailing blanks; an empty text is a blank one.
struct VnxK7n {
    int nscans = 0;
    int nz_int = 27;        // vertical integration width of the 2theta-arc integration
    FVec<int, 2> numors{};  // first and last run number
    int nz1 = 51;           // vertical window nz1..nz2, 1-based
    int nz2 = 77;
    float scale_fac = 1.0f;
    float tth_min = 0.0f;
    float tth_max = 0.0f;
    float nsigma = 3.0f;     // rejection width of the virtual-detector average
    float monitor = 0.0f;    // normalisation monitor
    float ef_cutoff = 0.0f;  // efficiency cut-off
    bool nz1_nz2_given = false;
    bool tth_min_given = false;
    bool tth_max_given = false;
    bool label_given = false;
    bool apply_calibration = false;  // decided at the end of the file
    bool combine = false;
    bool raw = false;
    bool label_sum_given = false;
    bool nsigma_given = false;  // nothing sets it; the listing shows nsigma only when set
    bool integ_1d = false;      // vertical-straight integration instead of 2theta arcs
    bool numors_given = false;
    bool ef_cutoff_given = false;
    bool single = false;
    bool excl_dets_given = false;
    bool excl_cells_given = false;
    bool align = false;
    bool tubes_output = false;
    bool apply_shifts = false;
    bool verbose = false;
    bool calibration_file_given = false;
    bool calibration_path_given = false;
    bool monitor_given = false;
    // An instrument_file line named an instrument whose name contains "k7n":
    // the scans' 2theta then places the detector centre.
    bool is_k7n = false;
    std::string calibration_gen;  // "mantid", "koru" or "calib_1d", as written
    std::string instrm;
    std::string suffix = "k7n";    // of the virtual-detector NeXus file name
    std::string scan_path;         // ends with "/" once given
    std::string calibration_path;  // HDF5 dataset path of a Mantid calibration
    std::string calibration_file;
    std::string instrument_file;       // the instrument file read
    std::string combine_name = "gsc";  // base name of the combined outputs
    Array1<std::string> scans;         // (nscans) scan file names
    std::string label_sum;
    std::string label;
    Array1<int> excl_dets;
    Array1<int> excl_cells;
};

// The suffix of the virtual-detector file when the VNX file gives none.
extern const std::string suffix_default;  // "k7n"

// The text of a line of a VNX file: left-adjusted, without its remark and
// trailing blanks. A "!" after a blank starts a remark, which runs to the end
// of the line; a "!" inside a word, or first on the line, is text.
std::string vnx_line_text(std::string_view line);

// Resets the record, clears err_vorn and fills the record from the VNX file.
// Failures are left in err_vorn: ierr 1 and the message (a missing or empty
// file also sets the flag); the reading stops at the first error. A monitor
// or scale factor that reads as a number must be a positive one. Every line
// is read as vnx_line_text gives it, the scan names after a scans line too.
// Writes the instrument_file report and the end-of-file warnings on
// `console`. Gives the instrument that the instrument_file line reads (none
// without one); the instrument the program holds is left as it is.
std::optional<InstrumentDefinition> read_vnx_k7n(std::string_view filename, VnxK7n& vnx, std::ostream& console);

// The listing of the record.
void write_vnx(const VnxK7n& vnx, std::ostream& os);

}  // namespace harvo
