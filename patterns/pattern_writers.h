// Pattern files: XYSigma (.xys), free format and INSTR=5 (.dat).
//
// Every writer clears err_vorn on entry and reports a failure through its code
// (1) and message only; the flag is never set. A file that could not be
// written completely is removed. Patterns of fewer than two points are refused
// before any file is opened.
//
// A number too large for its field is written as asterisks, as the format
// gives it; each writer returns how many values of the file were written so
// (0 when no file was written), for the caller to warn about.
//
// Excluded points: entry k-1 of the list marks point k; points beyond the end
// of the list are not excluded. Limits select the window of points written:
// from the first abscissa at or above xmin to the last at or below xmax (the
// whole pattern on that side when the limit is absent or no point meets it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patterns/diffraction_pattern.h"

namespace harvo {

// Chooses the writer by the first three letters of the upper-cased,
// left-adjusted format code: "FRE", "XYS" or "INS" (INSTR=5 without the
// standard deviations).
int write_pattern(std::string_view filename, DiffPattern& pat, std::string_view mode,
                  const std::vector<bool>* excluded = nullptr, std::optional<float> xmin = std::nullopt,
                  std::optional<float> xmax = std::nullopt);

// Header lines, then x, y and the standard deviation of each point of the
// window that is not excluded.
int write_pattern_xysig(std::string_view filename, const DiffPattern& pat, const std::vector<bool>* excluded = nullptr,
                        std::optional<float> xmin = std::nullopt, std::optional<float> xmax = std::nullopt);

// Start, step, end and title, then the rounded intensities ten per line.
// Excluded points inside the window get the mean of their nearest kept
// neighbours, stored in the caller's pattern.
int write_pattern_freeformat(std::string_view filename, DiffPattern& pat, const std::vector<bool>* excluded = nullptr,
                             std::optional<float> xmin = std::nullopt, std::optional<float> xmax = std::nullopt);

// Extended patterns only. Header with temperatures and monitors, start, step
// and end, the intensities eight per line and, with with_sigma, their standard
// deviations. Excluded points are smoothed as in the free format.
int write_pattern_instrm5(std::string_view filename, DiffPattern& pat, const std::vector<bool>* excluded = nullptr,
                          std::optional<float> xmin = std::nullopt, std::optional<float> xmax = std::nullopt,
                          bool with_sigma = false);

// The console and log line for n values written as asterisks in a file.
std::string overflow_warning(std::string_view filename, int n);

}  // namespace harvo
