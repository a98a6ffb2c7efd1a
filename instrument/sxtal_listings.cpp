/*
 * Writes fixed-format text listings of a single-crystal numor record to a stream. Both public
 * writers share the banner, scan, conditions and UB blocks, built from small line helpers that
 * format each value with a Fortran-style edit descriptor. The units come from listing_units,
 * computed once per call and passed down. The full listing adds the remaining header values, the
 * sizes and a profile of one line per frame column. The header listing prints its text fields
 * trimmed, where the full listing pads or cuts them to fixed widths.
 */
#include "instrument/sxtal_listings.h"

#include <string>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/words.h"
#include "instrument/diffractometer.h"
#include "instrument/listing_rule.h"

namespace harvo {

namespace {

// A space and 38 dashes, the rule under the UB title.
const std::string kShortRule = " " + std::string(38, '-');

struct Units {
    std::string angle;  // " deg " with the default unit
    std::string scan;   // the angle unit, or " r.l.u." for a scan in reciprocal space
};

Units listing_units(const SxtalNumor& num) {
    Units u;
    // The instrument's angle unit is padded or cut to kUnitsLen behind one space, so every unit
    // column has the same width.
    u.angle = " " + fixlen(current_instrm.angl_units, kUnitsLen);
    // The scan type is trimmed and lower-cased before the comparison, so "Q-SCAN" also selects
    // reciprocal-lattice units.
    u.scan = l_case(trim(num.scan_type)) == "q-scan" ? " r.l.u." : u.angle;
    return u;
}

// Label, then the value in 14 columns with 3 decimals, then the unit; without a unit nothing
// follows the number.
void real_line(std::ostream& os, const char* label, float v, const std::string& unit = "") {
    fwrite(os, "(A,F14.3,A)", label, v, unit);
}

void hkl_line(std::ostream& os, const char* label, const Vec3& hkl) { fwrite(os, "(A,3F8.3)", label, hkl); }

void heading(std::ostream& os, const SxtalNumor& num) {
    os << kListingRule << '\n';
    fwrite(os, "(A,I6,A,A)", " ---  Information about the NUMOR: ", num.numor, " of instrument ", trim(num.instrm));
    os << kListingRule << '\n' << " \n";
}

void scan_lines(std::ostream& os, const SxtalNumor& num, const Units& u) {
    real_line(os, "     SCAN_START: ", num.scan(1), u.scan);
    real_line(os, "     SCAN_STEP : ", num.scan(2), u.scan);
    real_line(os, "     SCAN_WIDTH: ", num.scan(3), u.scan);
}

void conditions_lines(std::ostream& os, const SxtalNumor& num) {
    real_line(os, "    Temp-SETPNT: ", num.conditions(1), " Kelvin");
    real_line(os, "    Temp-REGUL.: ", num.conditions(2), " Kelvin");
    real_line(os, "    Temp-SAMPLE: ", num.conditions(3), " Kelvin");
    real_line(os, "      VOLTMETER: ", num.conditions(4));
    real_line(os, " Magnetic Field: ", num.conditions(5));
}

void ub_lines(std::ostream& os, const SxtalNumor& num) {
    os << " \n"
       << "       ORIENTATION MATRIX  UB\n"
       << kShortRule << '\n'
       << " \n";
    // Row i prints ub(i,1..3), each in 12 columns with 7 decimals, so the matrix appears as the
    // file gave it, row by row.
    for (int i = 1; i <= 3; ++i) fwrite(os, "(2X,3F12.7)", num.ub(i, 1), num.ub(i, 2), num.ub(i, 3));
    os << " \n";
}

// One frame line. A row the table does not have (fewer than two angles a
// frame) shows as 0; the sum covers the pixels the column holds.
void frame_line(std::ostream& os, const SxtalNumor& num, long col) {
    const Array2<float>& fv = num.frame_values;
    auto row = [&](long r) { return r <= fv.extent(1) ? fv(r, col) : 0.0f; };
    // Row 3 holds the total counts, rounded to the nearest integer by nint.
    const int total = nint(row(3));
    // The sum is printed only when the counts table exists and has this column; otherwise the line
    // has five fields instead of six.
    if (num.counts.allocated() && col <= num.counts.extent(2)) {
        float sum = 0.0f;
        // The pixel values are added in float and rounded only at output; counts of 2, 3 and 4
        // print as 9.
        for (long p = 1; p <= num.counts.extent(1); ++p) sum = sum + num.counts(p, col);
        // The printed angles are rows 4 and 5, the first two angles; row 3 goes last as the
        // integer total.
        fwrite(os, "(4F12.2,2I8)", row(1), row(2), row(4), row(5), total, nint(sum));
    } else {
        fwrite(os, "(4F12.2,I8)", row(1), row(2), row(4), row(5), total);
    }
}

}  // namespace

void write_sxtal_numor(const SxtalNumor& num, std::ostream& unit) {
    std::ostream& os = unit;
    const Units u = listing_units(num);
    heading(os, num);
    // fixlen pads or cuts each field to the record's declared width, which keeps the columns of
    // the full listing aligned.
    fwrite(os, "(2A)", "         HEADER: ", fixlen(num.header, kNumorHeaderLen));
    fwrite(os, "(2A)", "          TITLE: ", trim(num.title));
    fwrite(os, "(2A)", "      INTRUMENT: ", fixlen(num.instrm, kNumorInstrmLen));
    fwrite(os, "(2A)", "      SCAN_TYPE: ", fixlen(num.scan_type, kScanTypeLen));
    fwrite(os, "(A,F8.3)", "  COUPLING_FACT: ", num.coupling_fact);
    hkl_line(os, "      HKL(Min.): ", num.hkl_min);
    hkl_line(os, "      HKL(Max.): ", num.hkl_max);
    hkl_line(os, "      DELTA-hkl: ", num.delta_hkl);
    real_line(os, "      ANGLE_PHI: ", num.angles(1), u.angle);
    real_line(os, "      ANGLE_CHI: ", num.angles(2), u.angle);
    real_line(os, "    ANGLE_OMEGA: ", num.angles(3), u.angle);
    real_line(os, "    ANGLE_gamm: ", num.angles(4), u.angle);
    real_line(os, "      ANGLE_PSI: ", num.angles(5), u.angle);
    scan_lines(os, num, u);
    real_line(os, "         PRESET: ", num.preset);
    conditions_lines(os, num);
    ub_lines(os, num);
    fwrite(os, "(A,I6)", "  Calc. angl. type: ", num.calc_angl_type);
    fwrite(os, "(A,I6)", "  Principal  angle: ", num.manip);
    fwrite(os, "(A,I6)", "  Number of frames: ", num.nframes);
    fwrite(os, "(A,I6)", "  Number of angles: ", num.nangles);
    fwrite(os, "(A,I6)", "  Number of pixels: ", num.npix);
    os << " \n"
       << "  Profile with all counts in detector: \n";
    // Without a frame table the listing ends after the profile title.
    if (!num.frame_values.allocated()) return;
    // Frame columns are counted from 1, one output line each.
    for (long col = 1; col <= num.frame_values.extent(2); ++col) frame_line(os, num, col);
}

// Leaves out the angles, preset, coupling factor, sizes and frame profile.
void write_headerinfo_sxtal_numor(const SxtalNumor& num, std::ostream& unit) {
    std::ostream& os = unit;
    const Units u = listing_units(num);
    heading(os, num);
    fwrite(os, "(2A)", "         HEADER: ", trim(num.header));
    fwrite(os, "(2A)", "          TITLE: ", trim(num.title));
    fwrite(os, "(2A)", "      INTRUMENT: ", trim(num.instrm));
    fwrite(os, "(2A)", "      SCAN_TYPE: ", trim(num.scan_type));
    hkl_line(os, "      HKL(Min.): ", num.hkl_min);
    hkl_line(os, "      HKL(Max.): ", num.hkl_max);
    scan_lines(os, num, u);
    conditions_lines(os, num);
    ub_lines(os, num);
}

}  // namespace harvo
