// NeXus file access: the run record, the reader of the facility's layout,
// the run report, the conversion into a powder numor, the virtual-detector
// writer and the reader of Mantid calibration files.
//
// Failures are reported through the component's own error state
// (err_nexus, err_nexus_mess), never printed by the operations themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/farray.h"
#include "instrument/vorn_zeb_numors.h"
#include "patterns/vorn_calibration.h"

namespace harvo {

// One run taken from a NeXus file. Arrays are 1-based, first index fastest.
struct nexus_type {
    int manip = 0;     // scan kind: 4 phi, 3 chi, 2 omega (and two-motor scans), 1 gamma or 2theta, 0 none
    int nmoving = 0;   // scanned motors that moved by more than 0.01 degrees
    int npix = 0;      // nz * nx
    int nz = 0;        // pixels along one tube or detector column (fastest extent of counts)
    int nx = 0;        // tubes or detector columns
    int nframes = 0;   // frames (scan points)
    int numor = 0;
    float f_coupling = 0.0f;  // scan width over the change of gamma in a two-motor scan
    float mag_field = 0.0f;
    float reg_temp = 0.0f;
    float scan_start = 0.0f;
    float scan_step = 0.0f;
    float scan_width = 0.0f;
    float set_temp = 0.0f;
    float temperature = 0.0f;
    float virtual_cgap = 0.0f;  // horizontal pixel size of a virtual detector, mm
    float wavelength = 0.0f;
    Vec3 hkl{};
    Mat3 ub{};                    // ub(i, j): row i, column j
    Array1<float> monitor;        // (nframes)
    Array1<float> timef;          // (nframes), seconds
    Array1<float> total_counts;   // (nframes)
    Array2<float> angles;         // (8, nframes): phi, chi, omega, gamma, psi, canne, nu, 2theta
    Array3<std::int32_t> counts;  // (nz, nx, nframes)
    std::string data_ordering;
    std::string end_time;
    std::string experiment_id;
    std::string filcod;
    std::string filename;
    std::string geometry = "4C";  // "NB", "4C", "MT" or "??"
    std::string instrument_name;  // lower case
    std::string scan_type;
    std::string source;
    std::string user;
    std::string local_contact;
    bool is_canne = false;
    bool is_chi = false;
    bool is_gamma = false;
    bool is_mode = false;
    bool is_monitor = false;
    bool is_nu = false;
    bool is_omega = false;
    bool is_phi = false;
    bool is_psi = false;
    bool is_timef = false;
    bool is_total_counts = false;
    bool is_tth = false;
    bool is_ub = false;
    bool is_virtual = false;
};

// Rows of nexus_type::angles.
enum nexus_angle_row : int {
    row_phi = 1, row_chi, row_omega, row_gamma, row_psi, row_canne, row_nu, row_tth
};

// Error and warning state of the component, alive for the whole run.
// err_nexus is cleared only at the start of read_nexus; err_nexus_mess is
// meaningful only while err_nexus is set. Nothing sets the warnings.
extern bool err_nexus;
extern std::string err_nexus_mess;
extern bool war_nexus;
extern std::string war_nexus_mess;

// Housekeeping of the record.
// Resets identification, scalars, texts ("4C" geometry) and flags and releases
// the arrays; with dims = (nz, nx, nframes) all five arrays are created, zero.
void initialize_nexus(nexus_type& nxs, std::optional<std::array<int, 3>> dims = std::nullopt);
// Identification, scalars, texts and flags of source into target; sizes and arrays of target untouched.
void partial_nexus_copy(const nexus_type& source, nexus_type& target);

// Reads one facility run file (layout under "entry0/") into nxs, replacing it
// completely. source defaults to "zeb"; raw reads the raw counts dataset.
// Success or failure: err_nexus and err_nexus_mess.
void read_nexus(std::string_view filename, nexus_type& nxs,
                std::optional<std::string_view> source = std::nullopt, bool raw = false);
// The detector pixel ordering built from the words found in text.
std::string set_data_ordering(std::string_view text);

// The run as a new powder numor: texts, conditions, scan, per-frame table
// (row 1 time, row 2 monitor, row 3 total counts, scanned angles from row 4),
// mean monitor, summed time, midpoint angles and the counts flattened tube
// after tube. A run whose mean monitor, or the monitor of one of its frames,
// is not a positive finite number cannot be normalised: the record is still
// returned, with the failure set in err_vorn (flag, code 1).
powder_numor_type nxs_to_powder_numor(const nexus_type& nxs);
// For the adders that read each frame's detector angle from row 3 of the
// per-frame table (scanning detectors, nine banks, multi-frame banana runs):
// replaces row 3 of every frame of num by that frame's detector angle of the
// run, its 2theta when is_tth is set, else its gamma when is_gamma is set,
// else 0. Called right after nxs_to_powder_numor.
void set_detector_angle_row(const nexus_type& nxs, powder_numor_type& num);

// The labelled report of one run.
void display_nexus(std::ostream& os, const nexus_type& nxs);

// Virtual-detector files. The instrument name and data ordering are the
// record's own, or those of current_instrm when the record's are blank.
// scan_vars writes the scanned-variables table (names holding "22") in place
// of the virtual pixel size; raw names the counts as raw data. Without a
// usable deflate filter the process ends (status 0). Returns false, with
// err_nexus and err_nexus_mess set and no file left behind, when the record
// cannot be written or any HDF5 step fails.
bool write_simple_nexus(std::string_view filename, const nexus_type& nxs, bool scan_vars = false,
                        bool raw = false);
// The older writer: one frame of counts (nz, nx) with the given detector
// angles; wavelength and virtual_cgap from the record, instrument name and
// data ordering from current_instrm.
bool write_vnexus(std::string_view filename, float gamma, float nu, const Array2<std::int32_t>& counts,
                  const nexus_type& nxs);

// Reads the two-dimensional dataset [ndet][npoints] of a Mantid NeXus file
// into cal (reset first): points of magnitude below 0.001 inactive, the
// efficiencies the reciprocals of the values (those raised to 0.001), the
// detector positions laid out by instrument code ("K3N", "K40", "K7N").
// A failure sets err_nexus and err_nexus_mess and leaves cal reset; the flag
// is not cleared on entry.
void read_calibration(std::string_view filename, std::string_view dataset, std::string_view instrm,
                      calibration_detector_type& cal);

}  // namespace harvo
