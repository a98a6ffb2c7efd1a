/*
 * Writes two text listings of a PowderNumor record to a stream, one line at a time, through
 * Fortran-style format strings passed to fwrite. Both listings open with the same framed heading.
 * The full listing pads every text field to its record width and can append the detector counts.
 * The header listing trims its text fields and prints fewer values.
 */
#include "instrument/powder_listings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "instrument/listing_rule.h"

namespace harvo {

namespace {

// Each helper writes one labelled line; the F14.3 descriptor prints reals with three decimals in a
// 14-character field, and I6 prints integers six wide.
void real_line(std::ostream& os, const char* label, float v) { fwrite(os, "(A,F14.3)", label, v); }
void kelvin_line(std::ostream& os, const char* label, float v) { fwrite(os, "(A,F14.3,A)", label, v, " Kelvin"); }
void int_line(std::ostream& os, const char* label, int v) { fwrite(os, "(A,I6)", label, v); }
void text_line(std::ostream& os, const char* label, const std::string& text) { fwrite(os, "(2A)", label, text); }

// The heading is a rule, then the title with the numor number in I6 and the trimmed instrument
// code, then a second rule. The lone " \n" after it leaves a blank line before the fields.
void heading(std::ostream& os, const char* title, const PowderNumor& num) {
    os << kListingRule << '\n';
    fwrite(os, "(A,I6,A,A)", title, num.numor, " of instrument ", trim(num.instrm));
    os << kListingRule << '\n' << " \n";
}

}  // namespace

void write_powder_numor(const PowderNumor& num, std::ostream& unit, bool with_counts) {
    std::ostream& os = unit;
    heading(os, " ---  Information about the NUMOR: ", num);
    // fixlen pads or cuts each field to the record's fixed width, so the columns line up from one
    // numor to the next. The header listing trims the same fields instead.
    text_line(os, "         HEADER: ", fixlen(num.header, kNumorHeaderLen));
    text_line(os, "          TITLE: ", fixlen(num.title, kPowderTitleLen));
    text_line(os, "      INTRUMENT: ", fixlen(num.instrm, kNumorInstrmLen));
    text_line(os, "      SCAN_TYPE: ", fixlen(num.scan_type, kScanTypeLen));
    real_line(os, "      ANGLE_PHI: ", num.angles(1));
    real_line(os, "      ANGLE_CHI: ", num.angles(2));
    real_line(os, "    ANGLE_OMEGA: ", num.angles(3));
    real_line(os, "     ANGLE_gamm: ", num.angles(4));
    real_line(os, "      ANGLE_PSI: ", num.angles(5));
    real_line(os, "     SCAN_START: ", num.scan(1));
    real_line(os, "     SCAN_STEP : ", num.scan(2));
    real_line(os, "     SCAN_WIDTH: ", num.scan(3));
    real_line(os, "        MONITOR: ", num.monitor);
    real_line(os, "      TIME(min): ", num.time);
    kelvin_line(os, "    Temp-SETPNT: ", num.conditions(1));
    kelvin_line(os, "    Temp-REGUL.: ", num.conditions(2));
    kelvin_line(os, "    Temp-SAMPLE: ", num.conditions(3));
    real_line(os, "      VOLTMETER: ", num.conditions(4));
    real_line(os, " Magnetic Field: ", num.conditions(5));
    os << " \n";
    int_line(os, "  Calc. angl. type: ", num.calc_angl_type);
    int_line(os, "  Principal  angle: ", num.manip);
    int_line(os, "  Number of frames: ", num.nframes);
    int_line(os, "  Number of angles: ", num.nangles);
    int_line(os, "  Number of pixels: ", num.npix);
    os << " \n";
    // Without counts the listing ends with the notice line, and no count line follows it.
    if (!with_counts) {
        os << "  Profile with all counts in detector are omitted \n";
        return;
    }
    os << "  Profile with all counts in detector: \n";
    // Only what the record holds is listed: a record read for its header has no counts.
    const long npix = std::min<long>(num.npix, num.counts.extent(1));
    const long nframes = std::min<long>(num.nframes, num.counts.extent(2));
    // With no pixels nothing is printed, even when there are frames.
    if (npix < 1) return;
    // The vector is cleared for each frame, so it holds one frame of counts, each rounded by nint.
    // The "(10I8)" format writes them ten to a line, eight wide, and each frame starts on a new
    // line.
    std::vector<int> frame;
    for (long f = 1; f <= nframes; ++f) {
        frame.clear();
        for (long p = 1; p <= npix; ++p) frame.push_back(nint(num.counts(p, f)));
        fwrite(os, "(10I8)", frame);
    }
}

// Prints only the start and step of the scan, the monitor, the time, the three temperatures and
// the magnetic field. The angles, the voltmeter, the scan width and the sizes are left out.
void write_headerinfo_powder_numor(const PowderNumor& num, std::ostream& unit) {
    std::ostream& os = unit;
    heading(os, " ---  Header Information about the NUMOR: ", num);
    text_line(os, "         HEADER: ", trim(num.header));
    text_line(os, "          TITLE: ", trim(num.title));
    text_line(os, "      INTRUMENT: ", trim(num.instrm));
    text_line(os, "      SCAN_TYPE: ", trim(num.scan_type));
    real_line(os, "     SCAN_START: ", num.scan(1));
    real_line(os, "     SCAN_STEP : ", num.scan(2));
    real_line(os, "      MONITOR: ", num.monitor);
    real_line(os, "    TIME(seg): ", num.time);
    kelvin_line(os, "    Temp-SETPNT: ", num.conditions(1));
    kelvin_line(os, "    Temp-REGUL.: ", num.conditions(2));
    kelvin_line(os, "    Temp-SAMPLE: ", num.conditions(3));
    real_line(os, " Magnetic Field: ", num.conditions(5));
    os << " \n";
}

}  // namespace harvo
