// Pattern files: XYSigma (.xys), free format and INSTR=5 (.dat).
//
// Every writer clears err_vorn on entry and reports a failure through its code
// (1) and message only; the flag is never set. A file takes its name only
// once written whole (core/output_file.h: ReplacementFile); one that could not
// be written completely leaves the earlier file of its name as it was.
// Patterns of fewer than two points are refused before any file is opened.
//
// A number too large for its field is written as asterisks, as the format
// gives it, and a value that is not a finite number as NaN or Infinity (the
// free format, which writes integers, puts 0 for NaN and asterisks for an
// infinity). Each writer returns how many values of the file were written
// so (none when no file was written), for the caller to warn about.
//
// Excluded points: entry k-1 of the list marks point k; points beyond the end
// of the list are not excluded. Limits select the window of points written:
// from the first abscissa at or above xmin to the last at or below xmax (the
// whole pattern on that side when the limit is absent or no point meets it).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "patterns/diffraction_pattern.h"

namespace harvo {

// What a writer put in its file that the user has to hear about.
struct WrittenValues {
    int overflowed = 0;  // numbers too large for their field, written as asterisks
    int non_finite = 0;  // values that are not finite numbers (NaN, infinite)
    // The header's sample and setting temperatures, when one of them is not
    // a finite number.
    std::optional<std::array<float, 2>> temperatures;
};

// Chooses the writer by the first three letters of the upper-cased,
// left-adjusted format code: "FRE", "XYS" or "INS" (INSTR=5 without the
// standard deviations).
WrittenValues write_pattern(std::string_view filename, DiffPattern& pat, std::string_view mode,
                            const std::vector<bool>* excluded = nullptr, std::optional<float> xmin = std::nullopt,
                            std::optional<float> xmax = std::nullopt);

// Header lines, then x, y and the standard deviation of each point of the
// window that is not excluded.
WrittenValues write_pattern_xysig(std::string_view filename, const DiffPattern& pat,
                                  const std::vector<bool>* excluded = nullptr, std::optional<float> xmin = std::nullopt,
                                  std::optional<float> xmax = std::nullopt);

// Start, step, end and title, then the rounded intensities ten per line.
// Excluded points inside the window get the mean of their nearest kept
// neighbours, stored in the caller's pattern.
WrittenValues write_pattern_freeformat(std::string_view filename, DiffPattern& pat,
                                       const std::vector<bool>* excluded = nullptr,
                                       std::optional<float> xmin = std::nullopt,
                                       std::optional<float> xmax = std::nullopt);

// Extended patterns only. Header with temperatures and monitors, start, step
// and end, the intensities eight per line and, with with_sigma, their standard
// deviations. Excluded points are smoothed as in the free format.
WrittenValues write_pattern_instrm5(std::string_view filename, DiffPattern& pat,
                                    const std::vector<bool>* excluded = nullptr,
                                    std::optional<float> xmin = std::nullopt, std::optional<float> xmax = std::nullopt,
                                    bool with_sigma = false);

// The console and log lines that tell what the file holds: values written
// as asterisks, values that are not finite numbers, header temperatures that
// are not; none when every value is sound.
std::vector<std::string> written_value_warnings(std::string_view filename, const WrittenValues& written);

// Whether the pattern can be written in the 2theta window that the user's
// limits lo and hi give (the pattern's own xmin and xmax stand for a limit
// not given). It cannot when they are both given and inverted, or when no
// abscissa lies in it: a writer would take a limit that no point meets for
// the end of the pattern and write what was not asked for. The failure names
// the limits "<lo_name> <lo>, <hi_name> <hi>" and the file. Fine when the
// window holds a point, when no limit is given, and for a pattern without
// points (the writers refuse it).
[[nodiscard]] Outcome check_window(const DiffPattern& pat, std::optional<float> lo, std::optional<float> hi,
                                   std::string_view lo_name, std::string_view hi_name, std::string_view filename);

}  // namespace harvo
