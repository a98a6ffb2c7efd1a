// The record of one run taken from a NeXus file, and the error state of the
// NeXus operations.
//
// Failures of the reader, the writer and the calibration reader are reported
// through that error state (nexus_error), never printed by the operations
// themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_record.h"
#include "core/farray.h"

namespace harvo {

// One run taken from a NeXus file. Arrays are 1-based, first index fastest.
struct NexusRun {
    int manip = 0;    // scan kind: 4 phi, 3 chi, 2 omega (and two-motor scans), 1 gamma or 2theta, 0 none
    int nmoving = 0;  // scanned motors that moved by more than 0.01 degrees
    int npix = 0;     // nz * nx
    int nz = 0;       // pixels along one tube or detector column (fastest extent of counts)
    int nx = 0;       // tubes or detector columns
    int nframes = 0;  // frames (scan points)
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

// Rows of NexusRun::angles.
enum NexusAngleRow : int { row_phi = 1, row_chi, row_omega, row_gamma, row_psi, row_canne, row_nu, row_tth };

// Error state of the component, alive for the whole run: a failure sets the
// flag, code 1 and the message (kept whole). read_nexus clears it at its
// start; the other operations only set it.
extern const ErrorRecord& nexus_error;
void clear_nexus_error();
void set_nexus_error(std::string_view message);

// Housekeeping of the record.
// Resets identification, scalars, texts ("4C" geometry) and flags and releases
// the arrays; with dims = (nz, nx, nframes) all five arrays are created, zero.
void initialize_nexus(NexusRun& nxs, std::optional<std::array<int, 3>> dims = std::nullopt);
// Identification, scalars, texts and flags of source into target; sizes and arrays of target untouched.
void partial_nexus_copy(const NexusRun& source, NexusRun& target);

}  // namespace harvo
