// The option line: one command of the driver, as options introduced by a
// minus sign and followed by their values.
//
// Every line is parsed into a fresh LineOptions value: what it does not give
// holds its default. A few options give settings that stay in force for the
// later lines of the same run (cells excluded by -cex stay excluded, a zero
// shift stays applied, ...): those live in the run's RunSettings, which the
// driver keeps for the whole run and hands to every parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/farray.h"

namespace harvo {

inline constexpr int kMaxBlocks = 5;
inline constexpr int kMaxExcludedCells = 6400;
inline constexpr int kMaxExcludedDetectors = 128;

// What one option line asks for; defaults for whatever it leaves out.
struct LineOptions {
    std::string inst = std::string(4, ' ');  // instrument code as typed, 4 characters
    int nb_num = 0;                          // number of numor blocks
    FMat<int, kMaxBlocks, 2> b_num{};        // block k: (k,1) first, (k,2) last run number
    int nstep = 1;                           // step between run numbers
    long long nskip = 0;                     // skip period of a negative step
    bool skipnum = false;                    // a negative step: every nskip-th run is left out
    std::string pathdir;                     // data directory, ends with "/" when given
    bool nxs = false;                        // the runs are NeXus files
    bool info = false;                       // only the runs' headers, into the information file; no pattern
    bool add = false;                        // the runs are added: in blocks (nsum), by temperature (dt) or all
    // Numors per added block (0: no blocks). Blocks of n asked for on an
    // earlier line must not turn a later plain "-add" or "-add T dT" into
    // blocks, so this is the line's own.
    int nsum = 0;
    float dt = 0.0f;       // half-width of a temperature window (K)
    std::string calpath;   // calibration file
    bool outconv = false;  // -fmt was given: ifmt chooses the format, else XYSigma
    int ifmt = 1;          // 0 free format, 1 XYSigma, 2 INSTR=5
    std::string codfil;    // prefix of the output names
    bool labelt = false;   // the sample temperature in the output names
    int idet = 0;          // detector: the K5 bank converted and a suffix of the names (0: none)
    float rnorm = -1.0f;   // normalisation value as typed (-1: none)
    float valnorm = 0.0f;  // the same, negated for time normalisation
    // -yc: the year and cycle as given; with a year from 1973 and a cycle
    // from 1 to 6 (yc), the heading of the information file names them.
    bool yc = false;
    int iyear = 0;
    int icycle = 0;
    bool verbose = false;  // -ver: accepted, read by nothing
};

// Settings of the whole run: once an option line gives one, it holds for
// every later line too. The decompression command is set at start-up.
struct RunSettings {
    bool ascii_cal = false;   // read the calibration with the ASCII reader in NeXus mode
    bool angcor = false;      // the calibration's angular positions place the cells (banana detectors)
    bool perm = false;        // the cells ordered by the calibration's angular positions
    float zero_shift = 0.0f;  // degrees added to every abscissa before writing
    float xang_min = 0.0f;    // read only where xmin_read is set
    float xang_max = 0.0f;    // read only where xmax_read is set
    bool xmin_read = false;   // -xmin was given
    bool xmax_read = false;   // -xmax was given
    float threshold = 3.0f;   // outlier factor of the adders
    std::vector<bool> excl_cel = std::vector<bool>(kMaxExcludedCells, false);  // entry k-1: cell k
    int nexcel = 0;                                                            // cells in the last -cex
    // Detectors excluded by -dex (entry k-1: detector k); read by nothing.
    std::vector<bool> excl_det = std::vector<bool>(kMaxExcludedDetectors, false);
    int nexcl = 0;                           // detectors in the last -dex
    float per = 100.0f;                      // -per: percentage of contributing vertical cells; read by nothing
    std::string progcompress = "gunzip -c";  // decompression command, split at blanks when run
};

// Parses one option line. An accepted line gives its options and brings its
// run settings into `run`; a rejected line gives nothing and leaves `run` as
// it was. The rejection's message (where it has one) has been written to the
// console; -xmin and -xmax announce their limits there as they are read.
[[nodiscard]] std::optional<LineOptions> process_cmdline(std::string_view cmdline, RunSettings& run);

// The decompression command of the run: the trimmed text (cut to 80
// characters), or "gunzip -c" when no text is given.
void set_compress_program(RunSettings& run);
void set_compress_program(RunSettings& run, std::string_view prog);

}  // namespace harvo
