// The option line: every option introduced by a minus sign, followed by its values.
#include "app/option_line.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/messages.h"
#include "core/text_files.h"
#include "core/words.h"
#include "instrument/data_dirs.h"

namespace harvo {

Options hg;

namespace {

constexpr int kCodfilLen = 40;
constexpr int kPathLen = 1024;
constexpr int kOptionWordLen = 10;
constexpr int kProgCompressLen = 80;
constexpr int kMaxNumor = 999999;  // the largest run number written in six digits

// The numbers at the start of a text: reals, integer parts and their count.
struct Numbers {
    Array1<float> v = Array1<float>(2048);
    Array1<int> iv = Array1<int>(2048);
    int n = 0;
    explicit Numbers(std::string_view text) { get_num(text, v, iv, n); }
};

// Blanks the double quote at the first position and the one at the last
// non-blank position of the text, each on its own.
std::string unquote_ends(std::string text) {
    if (!text.empty() && text[0] == '"') text[0] = ' ';
    const int last = len_trim(text);
    if (last > 0 && text[static_cast<std::size_t>(last - 1)] == '"') text[static_cast<std::size_t>(last - 1)] = ' ';
    return text;
}

void reset_line_variables(Options& g) {
    g.inst = std::string(4, ' ');
    g.nb_num = 0;
    g.b_num.fill(0);
    g.nstep = 1;
    g.nskip = 0;
    g.skipnum = false;
    g.pathdir.clear();
    g.nxs = false;
    g.info = false;
    g.add = false;
    // Blocks of n asked for on an earlier line must not turn a later plain
    // "-add" or "-add T dT" into blocks.
    g.nsum = 0;
    g.dt = 0.0f;
    g.calpath.clear();
    g.outconv = false;
    g.ifmt = 1;
    g.codfil.clear();
    g.labelt = false;
    g.idet = 0;
    g.rnorm = -1.0f;
    g.yc = false;
    g.iyear = 0;
    g.icycle = 0;
    g.verbose = false;
}

// Result of one option: accepted, or rejected with a message (none when empty).
struct Rejection {
    bool rejected = false;
    std::string message;
};
Rejection accept() { return {}; }
Rejection reject(std::string message = {}) { return {true, std::move(message)}; }

Rejection option_num(Options& g, std::string_view value, std::string_view next_piece, bool& skip_next) {
    Numbers num(value);
    const int c = num.n;
    if (c == 0) return reject();
    if (c > 10) return accept();  // more than five blocks: nothing is set
    auto block = [&](int k, int a, int b) {
        g.b_num(k, 1) = std::min(a, b);
        g.b_num(k, 2) = std::max(a, b);
    };
    if (c == 1) {
        g.nb_num = 1;
        block(1, num.iv(1), num.iv(1));
        g.nstep = 1;
    } else if (c == 2) {
        g.nb_num = 1;
        block(1, num.iv(1), num.iv(2));
        g.nstep = 1;
        // Two values followed by a negative number: the numors are skipped
        // with that period. The negative number is a piece of its own.
        if (!next_piece.empty()) {
            std::string first = adjustl(next_piece);
            first = first.substr(0, first.find(' '));
            Numbers s(first);
            if (s.n == 1) {
                // Taken in 64 bits: the period of -2147483648 does not fit an int.
                g.nskip = std::abs(static_cast<long long>(s.iv(1)));
                g.skipnum = true;
                skip_next = true;
                if (g.nskip == 0) return reject("The step for Numors cannot be zero!");
            }
        }
    } else if (c == 3) {
        g.nb_num = 1;
        block(1, num.iv(1), num.iv(2));
        g.nstep = num.iv(3);
        if (g.nstep == 0) return reject("The step for Numors cannot be zero!");
    } else if (c % 2 == 0) {
        g.nb_num = c / 2;
        for (int k = 1; k <= g.nb_num; ++k) block(k, num.iv(2 * k - 1), num.iv(2 * k));
        g.nstep = 1;
    } else {
        return reject("The number of blocks for Numors are wrong!");
    }
    // Run numbers are written in six digits: a larger one names no numor
    // file, and a range up to it would only look for missing files.
    auto valid = [](int num) { return num >= 1 && num <= kMaxNumor; };
    for (int k = 1; k <= g.nb_num; ++k)
        if (!valid(g.b_num(k, 1)) || !valid(g.b_num(k, 2))) return reject("Numors numbers are not valid!");
    return accept();
}

Rejection option_dir(Options& g, std::string_view value) {
    std::string dir = trim(adjustl(fixlen(value, kPathLen)));
    if (!dir.empty() && dir[0] == '"') {
        dir[0] = ' ';
        const int last = len_trim(dir);
        if (last > 0 && dir[static_cast<std::size_t>(last - 1)] == '"') dir[static_cast<std::size_t>(last - 1)] = ' ';
    }
    dir = trim(adjustl(dir));
    if (dir.empty() || dir.back() != '/') dir += '/';
    g.pathdir = dir;
    if (!directory_exists(g.pathdir)) return reject("  The Directory " + g.pathdir + "  doesn't exist!");
    set_instrm_directory(g.pathdir);
    return accept();
}

Rejection option_add(Options& g, std::string_view value) {
    std::string rest(value);
    if (len_trim(rest) == 0) {
        g.add = true;
        return accept();
    }
    std::string word(rest.size(), ' ');
    cut_string(rest, nullptr, &word);
    const char mode = word[0];
    Numbers num(rest);
    if (mode == 'N' || mode == 'n') {
        if (num.n != 1) return reject("The correct format for 'add' is: -add N n ");
        g.nsum = num.iv(1) >= 2 ? num.iv(1) : 1;
    } else if (mode == 'T' || mode == 't') {
        if (num.n != 1) return reject("The correct format for 'add' is: -add T dT ");
        g.dt = std::max(0.01f, num.v(1));
    } else {
        return reject("The correct format for 'add' is: -add T dT  or -add N n");
    }
    g.add = true;
    return accept();
}

// Numbers of excluded items (cells or detectors): each must lie in 1..size.
Rejection option_exclude(std::vector<bool>& flags, int& count, std::string_view value, int min_count,
                         const char* what) {
    Numbers num(value);
    if (num.n < min_count) return reject();
    const int size = static_cast<int>(flags.size());
    for (int k = 1; k <= num.n; ++k)
        if (num.iv(k) < 1 || num.iv(k) > size)
            return reject(std::string("The ") + what + " numbers to exclude must lie between 1 and " +
                          std::to_string(size) + "!");
    count = num.n;
    for (int k = 1; k <= num.n; ++k) flags[static_cast<std::size_t>(num.iv(k) - 1)] = true;
    return accept();
}

Rejection apply_option(Options& g, const std::string& word, const std::string& value, const std::string& piece,
                       std::string_view next_piece, bool& skip_next) {
    if (word == "-inf") {
        g.info = true;
    } else if (word == "-ins") {
        if (len_trim(value) == 0) return reject("The instrument name is empty!");
        g.inst = fixlen(value, 4);
    } else if (word == "-num") {
        return option_num(g, value, next_piece, skip_next);
    } else if (word == "-asc") {
        g.ascii_cal = true;
    } else if (word == "-threshold") {
        Numbers num(value);
        g.threshold = num.n > 0 ? num.v(1) : 3.0f;
    } else if (word == "-dir") {
        return option_dir(g, value);
    } else if (word == "-nxs") {
        g.nxs = true;
    } else if (word == "-ver") {
        g.verbose = true;
    } else if (word == "-add") {
        return option_add(g, value);
    } else if (word == "-cal") {
        g.calpath = trim(adjustl(fixlen(unquote_ends(value), kPathLen)));
        // A name the system cannot even look up (too long, say) is a file not
        // found; a FIFO or a device would hold the read waiting for ever.
        const FileKind kind = file_kind(g.calpath);
        if (kind == FileKind::missing) return reject("  The calibration file is not found in " + g.calpath);
        if (kind == FileKind::other) return reject("  The calibration file " + g.calpath + " is not a regular file");
    } else if (word == "-zer") {
        Numbers num(value);
        if (num.n != 1) return reject();
        g.zero_shift = num.v(1) > 1000.0f ? num.v(1) - 1000.0f : num.v(1);
    } else if (word == "-ang") {
        g.angcor = true;
    } else if (word == "-prm") {
        g.perm = true;
    } else if (word == "-fmt") {
        g.outconv = true;
        Numbers num(value);
        // Only the three formats that have a writer are accepted.
        if (num.n != 1 || num.iv(1) < 0 || num.iv(1) > 2) return reject("Code not valid for Output Format!");
        g.ifmt = num.iv(1);
    } else if (word == "-yc") {
        Numbers num(value);
        if (num.n != 2) return reject();
        g.iyear = num.iv(1);
        g.icycle = num.iv(2);
        g.yc = g.iyear >= 1973 && g.icycle >= 1 && g.icycle <= 6;
    } else if (word == "-dex") {
        return option_exclude(g.excl_det, g.nexcl, value, 2, "detector");
    } else if (word == "-cex") {
        return option_exclude(g.excl_cel, g.nexcel, value, 1, "cell");
    } else if (word == "-cod") {
        std::string cod = fixlen(trim(value), kCodfilLen);
        if (len_trim(cod) == 0) return reject("The Codefile is empty!");
        g.codfil = trim(adjustl(unquote_ends(cod)));
    } else if (word == "-nor" || word == "-tor") {
        Numbers num(value);
        if (num.n != 1) return reject("A value for Monitor normalization should be given!");
        g.rnorm = num.v(1);
        g.valnorm = word == "-nor" ? num.v(1) : -num.v(1);
    } else if (word == "-xmin") {
        Numbers num(value);
        if (num.n != 1) return reject("A value for minimum two-theta should be given!");
        g.xang_min = num.v(1);
        g.xmin_read = true;
        fwrite(std::cout, "(A,F8.3,A)", " => Minimum Twotheta output: ", g.xang_min, " degrees");
    } else if (word == "-xmax") {
        Numbers num(value);
        if (num.n != 1) return reject("A value for maximum two-theta should be given!");
        g.xang_max = num.v(1);
        g.xmax_read = true;
        fwrite(std::cout, "(A,F8.3,A)", " => Maximum Twotheta output: ", g.xang_max, " degrees");
    } else if (word == "-per") {
        Numbers num(value);
        if (num.n != 1)
            return reject("The instruction -per needs a value for percentage of contributing vertical cells for K7N!");
        g.per = num.v(1);
    } else if (word == "-lab") {
        const std::string v = adjustl(value);
        if (v.empty() || (v[0] != 'T' && v[0] != 't')) return reject("At the moment the only option is -label T");
        g.labelt = true;
    } else if (word == "-det") {
        Numbers num(value);
        if (num.n != 1) return reject("Need the number of detector!");
        g.idet = num.iv(1);
    } else {
        return reject(" Command line: " + trim(piece));
    }
    return accept();
}

}  // namespace

int process_cmdline(std::string_view cmdline) {
    Options& g = hg;
    reset_line_variables(g);

    Array1<int> pos(2000);
    int nminus = 0;
    get_separator_pos(cmdline, '-', pos, nminus);
    if (nminus == 0) {
        error_message("Not valid arguments on the command line");
        return 1;
    }
    auto piece_at = [&](int i) {
        const std::size_t from = static_cast<std::size_t>(pos(i) - 1);
        const std::size_t to = i < nminus ? static_cast<std::size_t>(pos(i + 1) - 1) : cmdline.size();
        return adjustl(cmdline.substr(from, to - from));
    };

    bool skip_next = false;
    for (int i = 1; i <= nminus; ++i) {
        const std::string piece = piece_at(i);
        if (skip_next) {
            skip_next = false;
            continue;
        }
        // A piece that starts with a number (a negative value cut off at its
        // minus sign) carries no option.
        if (Numbers(piece).n > 0) continue;

        std::string value = piece;
        std::string word(kOptionWordLen, ' ');
        cut_string(value, nullptr, &word);
        word = trim(l_case(word));
        value = trim(value);
        const std::string next = i < nminus ? piece_at(i + 1) : std::string();
        const Rejection r = apply_option(g, word, value, piece, next, skip_next);
        if (r.rejected) {
            if (!r.message.empty()) error_message(r.message);
            return 1;
        }
    }

    if (len_trim(g.inst) == 0) {
        error_message("Instrument name was not provided!");
        return 1;
    }
    if (g.nb_num == 0) {
        error_message("No numors were written!");
        return 1;
    }
    if (g.codfil.empty()) g.codfil = trim(g.inst);
    return 0;
}

void set_compress_program() { hg.progcompress = "gunzip -c"; }

void set_compress_program(std::string_view prog) { hg.progcompress = trim(fixlen(trim(prog), kProgCompressLen)); }

}  // namespace harvo
