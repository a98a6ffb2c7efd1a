/*
 * Holds the error state shared by the NeXus operations and the two housekeeping routines of a
 * NexusRun record. The error record is private to this file and is shown to the rest of the
 * program only as a const reference, so the two functions below are the only ways to change it.
 * initialize_nexus resets every scalar, text and flag and releases the arrays before it can create
 * them again, zeroed, at a given shape. partial_nexus_copy carries everything but the sizes and
 * the arrays from one record to another.
 */
#include "nexus/run_record.h"

#include <algorithm>

namespace harvo {

namespace {
// Lives for the whole program; its messages are kept whole, as the header promises.
ErrorRecord nexus_record = ErrorRecord::whole_messages();
}  // namespace

const ErrorRecord& nexus_error = nexus_record;

void clear_nexus_error() { nexus_record.clear(); }

// Every failure raises code 1 with its message, so callers can tell that something failed but not
// which kind of failure it was from the code.
void set_nexus_error(std::string_view message) { nexus_record.raise(1, message); }

void initialize_nexus(NexusRun& nxs, std::optional<std::array<int, 3>> dims) {
    nxs.manip = 0;
    // dims is read as (nz, nx, nframes); without dims all three sizes are zero.
    nxs.nz = dims ? (*dims)[0] : 0;
    nxs.nx = dims ? (*dims)[1] : 0;
    nxs.nframes = dims ? (*dims)[2] : 0;
    nxs.numor = 0;
    nxs.f_coupling = nxs.mag_field = nxs.reg_temp = 0.0f;
    nxs.scan_start = nxs.scan_step = nxs.scan_width = 0.0f;
    nxs.set_temp = nxs.temperature = nxs.virtual_cgap = nxs.wavelength = 0.0f;
    nxs.hkl.fill(0.0f);
    nxs.ub.fill(0.0f);

    for (std::string* text : {&nxs.data_ordering, &nxs.end_time, &nxs.experiment_id, &nxs.filcod, &nxs.filename,
                              &nxs.instrument_name, &nxs.local_contact, &nxs.scan_type, &nxs.source, &nxs.user})
        text->clear();
    // Matches the field's default, so a reset record looks like a fresh one.
    nxs.geometry = "4C";

    for (bool* flag :
         {&nxs.is_canne, &nxs.is_chi, &nxs.is_gamma, &nxs.is_mode, &nxs.is_monitor, &nxs.is_nu, &nxs.is_omega,
          &nxs.is_phi, &nxs.is_psi, &nxs.is_timef, &nxs.is_total_counts, &nxs.is_tth, &nxs.is_ub, &nxs.is_virtual})
        *flag = false;

    // The arrays are released first, so a call without dims leaves all five unallocated and a call
    // with dims replaces any earlier shape.
    nxs.monitor.deallocate();
    nxs.timef.deallocate();
    nxs.total_counts.deallocate();
    nxs.counts.deallocate();
    nxs.angles.deallocate();

    if (dims) {
        // Negative extents are clamped so allocate never sees a negative size: dims (128, 64, -3)
        // gives arrays with 0 frames, while nframes itself still holds -3.
        const int nf = std::max((*dims)[2], 0);
        nxs.monitor.allocate(nf, 0.0f);
        nxs.timef.allocate(nf, 0.0f);
        nxs.total_counts.allocate(nf, 0.0f);
        // Eight rows, one for each NexusAngleRow from phi to 2theta, by frame.
        nxs.angles.allocate(8, nf, 0.0f);
        nxs.counts.allocate(std::max((*dims)[0], 0), std::max((*dims)[1], 0), nf, 0);
    }
}

// nmoving, npix, nz, nx, nframes and all the arrays are skipped, so the target's sizes still
// describe its own arrays.
void partial_nexus_copy(const NexusRun& source, NexusRun& target) {
    target.manip = source.manip;
    target.numor = source.numor;
    target.f_coupling = source.f_coupling;
    target.mag_field = source.mag_field;
    target.reg_temp = source.reg_temp;
    target.scan_start = source.scan_start;
    target.scan_step = source.scan_step;
    target.scan_width = source.scan_width;
    target.set_temp = source.set_temp;
    target.temperature = source.temperature;
    target.virtual_cgap = source.virtual_cgap;
    target.wavelength = source.wavelength;
    target.hkl = source.hkl;
    target.ub = source.ub;

    target.data_ordering = source.data_ordering;
    target.end_time = source.end_time;
    target.experiment_id = source.experiment_id;
    target.filcod = source.filcod;
    target.filename = source.filename;
    target.geometry = source.geometry;
    target.instrument_name = source.instrument_name;
    target.local_contact = source.local_contact;
    target.scan_type = source.scan_type;
    target.source = source.source;
    target.user = source.user;

    // The flags travel without the arrays they describe: the target keeps its own arrays.
    target.is_canne = source.is_canne;
    target.is_chi = source.is_chi;
    target.is_gamma = source.is_gamma;
    target.is_mode = source.is_mode;
    target.is_monitor = source.is_monitor;
    target.is_nu = source.is_nu;
    target.is_omega = source.is_omega;
    target.is_phi = source.is_phi;
    target.is_psi = source.is_psi;
    target.is_timef = source.is_timef;
    target.is_total_counts = source.is_total_counts;
    target.is_tth = source.is_tth;
    target.is_ub = source.is_ub;
    target.is_virtual = source.is_virtual;
}

}  // namespace harvo
