/*
 * Writes a fixed-layout, labelled text report of a NexusRun to a stream using Fortran-style format
 * strings. display_nexus calls four private sections in a fixed order: the texts, then the scalar
 * values, then the flags with the UB matrix, then per-frame data for at most five frames. It
 * closes with a rule. Each section only reads the record, and an array that is not allocated gets
 * a one-line notice in place of its values.
 */
#include "nexus/run_report.h"

#include <algorithm>
#include <limits>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "nexus/run_record.h"

namespace harvo {

namespace {

// Largest count of frame k and its (pixel, tube) position, the first one in
// storage order; an empty frame gives the most negative integer at (0, 0).
struct FrameMaximum {
    // pixel 0 marks that no cell has been seen yet, so the first cell is always taken even when it
    // equals this minimum.
    std::int32_t value = std::numeric_limits<std::int32_t>::min();
    int pixel = 0;
    int tube = 0;
};

// Tubes are the outer loop and pixels the inner one, which follows storage order with the first
// index fastest. The strict comparison keeps the first maximum: with 5 at (2,1) and 5 at (1,3),
// (2,1) is met first and the later 5 is not greater.
FrameMaximum maximum_of_frame(const Array3<std::int32_t>& counts, int k) {
    FrameMaximum m;
    for (int j = 1; j <= counts.extent(2); ++j)
        for (int i = 1; i <= counts.extent(1); ++i)
            if (m.pixel == 0 || counts(i, j, k) > m.value) {
                m.value = counts(i, j, k);
                m.pixel = i;
                m.tube = j;
            }
    return m;
}

// The title and first n values of a per-frame array (no more than it holds),
// or the line saying that it is absent.
void show_per_frame(std::ostream& os, const Array1<float>& a, int n, const std::string& title, std::string_view layout,
                    std::string_view missing) {
    // An unallocated array prints only its missing line, with no title.
    if (!a.allocated()) return fwrite(os, "(A)", missing);
    // Clamps n to [0, size]: n = 5 with 3 values prints 3, and a negative n prints only the title.
    const long m = std::max<long>(std::min<long>(n, a.size()), 0);
    fwrite(os, "(A)", title);
    // Only the first m values are copied out, so the layout is applied to just those.
    fwrite(os, layout, std::vector<float>(a.begin(), a.begin() + m));
}

// The heading, the run number and the texts of the run.
void show_texts(std::ostream& os, const NexusRun& nxs) {
    const std::string rule = "   --------------------------------- ";
    fwrite(os, "(/,A)", rule);
    fwrite(os, "(A)", "   Content of the current NEXUS type ");
    fwrite(os, "(A,/)", rule);
    fwrite(os, "(A,I6)", "           Numor: ", nxs.numor);

    const std::pair<const char*, const std::string*> texts[] = {{" Instrument_Name: ", &nxs.instrument_name},
                                                                {"   Local_Contact: ", &nxs.local_contact},
                                                                {"            User: ", &nxs.user},
                                                                {"   Experiment_id: ", &nxs.experiment_id},
                                                                {"          Filcod: ", &nxs.filcod},
                                                                {"        Filename: ", &nxs.filename},
                                                                {"   Data_Ordering: ", &nxs.data_ordering},
                                                                {"        End_Time: ", &nxs.end_time},
                                                                {"        Geometry: ", &nxs.geometry},
                                                                {"       Scan_Type: ", &nxs.scan_type},
                                                                {"          Source: ", &nxs.source}};
    // Each text is trimmed before it is appended to its label.
    for (const auto& [label, text] : texts) fwrite(os, "(A)", label + trim(*text));
}

// The sizes, conditions and scan of the run.
void show_values(std::ostream& os, const NexusRun& nxs) {
    fwrite(os, "(A,I8)", "           Manip: ", nxs.manip);
    fwrite(os, "(A,I8)", "              Nz: ", nxs.nz);
    fwrite(os, "(A,I8)", "              Nx: ", nxs.nx);
    fwrite(os, "(A,I8)", "         Nframes: ", nxs.nframes);
    fwrite(os, "(A,F8.5)", "      Wavelength: ", nxs.wavelength);
    fwrite(os, "(A,F8.3)", "      f-coupling: ", nxs.f_coupling);
    fwrite(os, "(A,F8.3)", "       Mag.Field: ", nxs.mag_field);
    // hkl is 1-based, so its components are 1 to 3.
    fwrite(os, "(A,3F5.2,A)", "             hkl: (", nxs.hkl(1), nxs.hkl(2), nxs.hkl(3), ")");
    fwrite(os, "(A,F8.3)", "       Reg.Temp.: ", nxs.reg_temp);
    fwrite(os, "(A,F8.3)", "       Set.Temp.: ", nxs.set_temp);
    fwrite(os, "(A,F8.3)", "     Temperature: ", nxs.temperature);
    fwrite(os, "(A,F8.3)", "      Scan_start: ", nxs.scan_start);
    fwrite(os, "(A,F8.3)", "       Scan_step: ", nxs.scan_step);
    fwrite(os, "(A,F8.3)", "      Scan_width: ", nxs.scan_width);
    fwrite(os, "(A,F8.3)", "    Virtual-cgap: ", nxs.virtual_cgap);
}

// Which parts the run holds, and its UB matrix when it has one.
void show_logicals(std::ostream& os, const NexusRun& nxs) {
    fwrite(os, "(/,A)", "        LOGICALS:");
    fwrite(os, "(A)",
           "     is_canne  is_chi   is_gamma is_mode is_monitor is_nu  is_omega  is_phi  is_psi   is_timef  "
           "is_tth is_virtual is_ub  is_total_counts");
    // The fourteen values follow the heading's column order (is_tth before is_virtual,
    // is_total_counts last), not the order of the struct's fields.
    fwrite(os, "(14L9,/)", nxs.is_canne, nxs.is_chi, nxs.is_gamma, nxs.is_mode, nxs.is_monitor, nxs.is_nu, nxs.is_omega,
           nxs.is_phi, nxs.is_psi, nxs.is_timef, nxs.is_tth, nxs.is_virtual, nxs.is_ub, nxs.is_total_counts);
    if (nxs.is_ub) {
        fwrite(os, "(A)", "       UB-matrix: ");
        // Prints one line per row i, across columns 1 to 3, since ub(i, j) is row i, column j.
        for (int i = 1; i <= 3; ++i) fwrite(os, "(10X,3F14.6)", nxs.ub(i, 1), nxs.ub(i, 2), nxs.ub(i, 3));
    }
}

// The first frames (five at most): monitor, time, total counts, angles and
// the largest count of each.
void show_frames(std::ostream& os, const NexusRun& nxs) {
    // n is at most five. An nframes of 0 or less gives n of 0 or less, so no frame values follow
    // the titles.
    const int n = std::min(nxs.nframes, 5);
    const std::string lead = n == 1 ? "  First value" : "  First 5 values";

    show_per_frame(os, nxs.monitor, n, lead + " of Monitor:", "(5F12.2)", "  => Monitor not allocated!");
    show_per_frame(os, nxs.timef, n, lead + " of Time:", "(5F12.4)", "  => Timef not allocated!");
    show_per_frame(os, nxs.total_counts, n, lead + " of Total_Counts:", "(5F16.2)", "  => Total_Counts not allocated!");
    if (nxs.angles.allocated()) {
        fwrite(os, "(A)", lead + " List of values of Angles:");
        // Also bounded by the array's own extent, so a record whose nframes exceeds its arrays
        // prints only what they hold.
        const long shown = std::min<long>(n, nxs.angles.extent(2));
        for (long k = 1; k <= shown; ++k) fwrite(os, "(8F12.4)", nxs.angles.column(k));
    } else {
        fwrite(os, "(A)", "  => Angles not allocated!");
    }
    if (nxs.counts.allocated()) {
        fwrite(os, "(A,I1,A)", "  Max-values of counts of the first ", n, " frames");
        const long shown = std::min<long>(n, nxs.counts.extent(3));
        for (int k = 1; k <= shown; ++k) {
            // Each frame's maximum is searched again in full, so the cost is one pass over that
            // frame's nz by nx counts.
            const FrameMaximum m = maximum_of_frame(nxs.counts, k);
            fwrite(os, "(A,I5,A,I15,A,2I6,A)", "   Frame #", k, "  MaxVal (counts(:,:)) =", m.value,
                   "   located at point: (", m.pixel, m.tube, " )");
        }
    } else {
        fwrite(os, "(A)", "  => Counts not allocated!");
    }
}

}  // namespace

// Sections are written in a fixed order and the closing rule comes last; the stream is not flushed
// here.
void display_nexus(std::ostream& os, const NexusRun& nxs) {
    show_texts(os, nxs);
    show_values(os, nxs);
    show_logicals(os, nxs);
    show_frames(os, nxs);
    fwrite(os, "(A,/)", "   ------------------------------------------ ");
}

}  // namespace harvo
