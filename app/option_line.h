// Option variables of the driver and the option-line parser.
//
// One option line (from the command line or from an instruction file) is
// parsed by process_cmdline into the variables below. Part of them are reset
// at the start of every line; the others keep their value for the rest of the
// run once an option has set them (marked "run" below).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/farray.h"

namespace harvo {

inline constexpr int kMaxBlocks = 5;
inline constexpr int kMaxExcludedCells = 6400;
inline constexpr int kMaxExcludedDetectors = 128;

struct Options {
    // Reset at the start of every option line.
    std::string inst = std::string(4, ' ');  // instrument code as typed, 4 characters
    int nb_num = 0;                          // number of numor blocks
    FMat<int, kMaxBlocks, 2> b_num{};        // block k: (k,1) first, (k,2) last run number
    int nstep = 1;                           // step between run numbers
    long long nskip = 0;                     // skip period of a negative step
    bool skipnum = false;
    std::string pathdir;  // data directory, ends with "/" when given
    bool nxs = false;
    bool info = false;
    bool add = false;
    int nsum = 0;     // numors per added block (0: no blocks)
    float dt = 0.0f;  // half-width of a temperature window (K)
    std::string calpath;
    bool outconv = false;
    int ifmt = 1;        // 0 free format, 1 XYSigma, 2 INSTR=5
    std::string codfil;  // prefix of the output names
    bool labelt = false;
    int idet = 0;
    float rnorm = -1.0f;   // normalisation value as typed
    float valnorm = 0.0f;  // the same, negated for time normalisation
    bool yc = false;
    int iyear = 0;
    int icycle = 0;
    bool verbose = false;

    // Run: kept from line to line once given.
    bool ascii_cal = false;
    bool angcor = false;
    bool perm = false;
    float zero_shift = 0.0f;
    float xang_min = 0.0f;
    float xang_max = 0.0f;
    bool xmin_read = false;
    bool xmax_read = false;
    float threshold = 3.0f;
    std::vector<bool> excl_cel = std::vector<bool>(kMaxExcludedCells, false);  // entry k-1: cell k
    int nexcel = 0;
    std::vector<bool> excl_det = std::vector<bool>(kMaxExcludedDetectors, false);
    int nexcl = 0;
    float per = 100.0f;

    // Set outside the parser.
    std::string fileins;                     // instruction file name
    std::string progcompress = "gunzip -c";  // decompression command, split at blanks when run
};

// The option variables of the run.
extern Options hg;

// Parses one option line into hg. Returns 0 when the line was accepted and 1
// when it was rejected; the rejection's message (where it has one) has been
// written to the console. A rejected line may leave hg partly set.
int process_cmdline(std::string_view cmdline);

// The decompression command: the trimmed text (cut to 80 characters), or
// "gunzip -c" when no text is given.
void set_compress_program();
void set_compress_program(std::string_view prog);

}  // namespace harvo
