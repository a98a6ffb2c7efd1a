// The option line: every option introduced by a minus sign, followed by its values.
#include "app/option_line.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>

#include "core/fortran_format.h"
#include "core/error_record.h"
#include "core/ftext.h"
#include "core/messages.h"
#include "core/text_files.h"
#include "core/words.h"
#include "instrument/data_dirs.h"

namespace harvo {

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

// Result of one option: accepted, or rejected with a message (none when empty)
// and a hint on what to write instead (none when empty).
struct Rejection {
    bool rejected = false;
    std::string message;
    std::string hint;
};
Rejection accept() { return {}; }
Rejection reject(std::string_view message = {}) { return {true, std::string(message), {}}; }

// What the options of a line fill: the line's own options and the run's
// settings as this line leaves them.
struct Parsed {
    LineOptions line;
    RunSettings run;
};

// One piece of the line as an option sees it.
struct Piece {
    std::string text;        // the whole piece, from its minus sign
    std::string value;       // the text after the option word, trimmed
    std::string_view next;   // the next piece of the line ("" after the last)
    bool cut_short = false;  // the next piece's minus sign follows a character of this one: the value was cut there
    bool skip_next = false;  // set when the option takes the next piece as its value
};

struct Option;
using Apply = Rejection (*)(const Option&, Parsed&, Piece&);

// An option: its word (lowered), what it does with its values and where it
// stores them, and the message for values it cannot take (none when empty).
struct Option {
    std::string_view word;
    Apply apply;
    std::string_view bad_value = {};
};

// The record a member belongs to: the line's options or the run's settings.
template <class T>
LineOptions& owner(Parsed& p, T LineOptions::*) {
    return p.line;
}
template <class T>
RunSettings& owner(Parsed& p, T RunSettings::*) {
    return p.run;
}

// An option without values that sets a flag.
template <auto Member>
Rejection flag(const Option&, Parsed& p, Piece&) {
    owner(p, Member).*Member = true;
    return accept();
}

// An option with exactly one number, stored as it is.
template <auto Member>
Rejection one_number(const Option& o, Parsed& p, Piece& piece) {
    Numbers num(piece.value);
    if (num.n != 1) return reject(o.bad_value);
    auto& field = owner(p, Member).*Member;
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, int>)
        field = num.iv(1);
    else
        field = num.v(1);
    return accept();
}

// -nor and -tor: the value as typed, and negated for time normalisation. A
// value beyond the single-precision range would write every point as
// Infinity or NaN.
template <int Sign>
Rejection normalisation(const Option& o, Parsed& p, Piece& piece) {
    Numbers num(piece.value);
    if (num.n != 1) return reject(o.bad_value);
    if (!std::isfinite(num.v(1)))
        return reject("The normalization value " + piece.value.substr(0, piece.value.find(' ')) +
                      " is too large: it must be a finite number!");
    p.line.rnorm = num.v(1);
    p.line.valnorm = Sign > 0 ? num.v(1) : -num.v(1);
    return accept();
}

// -xmin and -xmax: the limit, marked as given, announced on the console.
template <float RunSettings::*Limit, bool RunSettings::*Given>
Rejection limit(const Option& o, Parsed& p, Piece& piece) {
    Numbers num(piece.value);
    if (num.n != 1) return reject(o.bad_value);
    p.run.*Limit = num.v(1);
    p.run.*Given = true;
    const char* which = Limit == &RunSettings::xang_min ? " => Minimum" : " => Maximum";
    fwrite(std::cout, "(A,F8.3,A)", std::string(which) + " Twotheta output: ", num.v(1), " degrees");
    return accept();
}

Rejection numor_blocks(const Option&, Parsed& p, Piece& piece) {
    LineOptions& g = p.line;
    Numbers num(piece.value);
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
        if (!piece.next.empty()) {
            std::string first = adjustl(piece.next);
            first = first.substr(0, first.find(' '));
            Numbers s(first);
            if (s.n == 1) {
                // Taken in 64 bits: the period of -2147483648 does not fit an int.
                g.nskip = std::abs(static_cast<long long>(s.iv(1)));
                g.skipnum = true;
                piece.skip_next = true;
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
    auto valid = [](int n) { return n >= 1 && n <= kMaxNumor; };
    for (int k = 1; k <= g.nb_num; ++k)
        if (!valid(g.b_num(k, 1)) || !valid(g.b_num(k, 2))) return reject("Numors numbers are not valid!");
    return accept();
}

Rejection data_directory(const Option&, Parsed& p, Piece& piece) {
    std::string dir = trim(adjustl(fixlen(piece.value, kPathLen)));
    if (!dir.empty() && dir[0] == '"') {
        dir[0] = ' ';
        const int last = len_trim(dir);
        if (last > 0 && dir[static_cast<std::size_t>(last - 1)] == '"') dir[static_cast<std::size_t>(last - 1)] = ' ';
    }
    dir = trim(adjustl(dir));
    if (dir.empty() || dir.back() != '/') dir += '/';
    p.line.pathdir = dir;
    if (!directory_exists(dir)) {
        Rejection r = reject("  The Directory " + dir + "  doesn't exist!");
        if (piece.cut_short)
            r.hint =
                "The option line is cut at every \"-\" outside double quotes: a value holding \"-\" must be "
                "quoted, as in -dir \"../my-data\"";
        return r;
    }
    set_instrm_directory(dir);
    return accept();
}

Rejection adding(const Option&, Parsed& p, Piece& piece) {
    std::string rest = piece.value;
    if (len_trim(rest) == 0) {
        p.line.add = true;
        return accept();
    }
    std::string word(rest.size(), ' ');
    cut_string(rest, nullptr, &word);
    const char mode = word[0];
    Numbers num(rest);
    if (mode == 'N' || mode == 'n') {
        if (num.n != 1) return reject("The correct format for 'add' is: -add N n ");
        p.line.nsum = num.iv(1) >= 2 ? num.iv(1) : 1;
    } else if (mode == 'T' || mode == 't') {
        if (num.n != 1) return reject("The correct format for 'add' is: -add T dT ");
        p.line.dt = std::max(0.01f, num.v(1));
    } else {
        return reject("The correct format for 'add' is: -add T dT  or -add N n");
    }
    p.line.add = true;
    return accept();
}

Rejection calibration_file(const Option&, Parsed& p, Piece& piece) {
    const std::string path = trim(adjustl(fixlen(unquote_ends(piece.value), kPathLen)));
    p.line.calpath = path;
    // A name the system cannot even look up (too long, say) is a file not
    // found; a FIFO or a device would hold the read waiting for ever.
    const FileKind kind = file_kind(path);
    if (kind == FileKind::missing) return reject("  The calibration file is not found in " + path);
    if (kind == FileKind::other) return reject("  The calibration file " + path + " is not a regular file");
    return accept();
}

Rejection zero_shift(const Option&, Parsed& p, Piece& piece) {
    Numbers num(piece.value);
    if (num.n != 1) return reject();
    p.run.zero_shift = num.v(1) > 1000.0f ? num.v(1) - 1000.0f : num.v(1);
    return accept();
}

Rejection outlier_threshold(const Option&, Parsed& p, Piece& piece) {
    Numbers num(piece.value);
    p.run.threshold = num.n > 0 ? num.v(1) : 3.0f;
    return accept();
}

Rejection output_format(const Option& o, Parsed& p, Piece& piece) {
    p.line.outconv = true;
    Numbers num(piece.value);
    // Only the three formats that have a writer are accepted.
    if (num.n != 1 || num.iv(1) < 0 || num.iv(1) > 2) return reject(o.bad_value);
    p.line.ifmt = num.iv(1);
    return accept();
}

Rejection year_and_cycle(const Option&, Parsed& p, Piece& piece) {
    Numbers num(piece.value);
    if (num.n != 2) return reject();
    p.line.iyear = num.iv(1);
    p.line.icycle = num.iv(2);
    p.line.yc = p.line.iyear >= 1973 && p.line.icycle >= 1 && p.line.icycle <= 6;
    return accept();
}

// Numbers of excluded items (cells or detectors): at least min_count (else
// the line is rejected with the message too_few), each in 1..size; they are
// added to those excluded before.
Rejection exclude(std::vector<bool>& flags, int& count, std::string_view value, int min_count, std::string_view too_few,
                  const char* what) {
    Numbers num(value);
    if (num.n < min_count) return reject(too_few);
    const int size = static_cast<int>(flags.size());
    for (int k = 1; k <= num.n; ++k)
        if (num.iv(k) < 1 || num.iv(k) > size)
            return reject(std::string("The ") + what + " numbers to exclude must lie between 1 and " +
                          std::to_string(size) + "!");
    count = num.n;
    for (int k = 1; k <= num.n; ++k) flags[static_cast<std::size_t>(num.iv(k) - 1)] = true;
    return accept();
}

Rejection excluded_detectors(const Option& o, Parsed& p, Piece& piece) {
    return exclude(p.run.excl_det, p.run.nexcl, piece.value, 2, o.bad_value, "detector");
}

Rejection excluded_cells(const Option& o, Parsed& p, Piece& piece) {
    return exclude(p.run.excl_cel, p.run.nexcel, piece.value, 1, o.bad_value, "cell");
}

Rejection instrument_name(const Option& o, Parsed& p, Piece& piece) {
    if (len_trim(piece.value) == 0) return reject(o.bad_value);
    p.line.inst = fixlen(piece.value, 4);
    return accept();
}

Rejection name_prefix(const Option& o, Parsed& p, Piece& piece) {
    const std::string cod = fixlen(trim(piece.value), kCodfilLen);
    if (len_trim(cod) == 0) return reject(o.bad_value);
    p.line.codfil = trim(adjustl(unquote_ends(cod)));
    return accept();
}

Rejection temperature_label(const Option& o, Parsed& p, Piece& piece) {
    const std::string v = adjustl(piece.value);
    if (v.empty() || (v[0] != 'T' && v[0] != 't')) return reject(o.bad_value);
    p.line.labelt = true;
    return accept();
}

// Every option of the line, once: its word, what its values are and where
// they go (LineOptions for this line only, RunSettings for the rest of the run).
constexpr Option kOptions[] = {
    {"-inf", flag<&LineOptions::info>},
    {"-ins", instrument_name, "The instrument name is empty!"},
    {"-num", numor_blocks},
    {"-asc", flag<&RunSettings::ascii_cal>},
    {"-threshold", outlier_threshold},
    {"-dir", data_directory},
    {"-nxs", flag<&LineOptions::nxs>},
    {"-ver", flag<&LineOptions::verbose>},
    {"-add", adding},
    {"-cal", calibration_file},
    {"-zer", zero_shift},
    {"-ang", flag<&RunSettings::angcor>},
    {"-prm", flag<&RunSettings::perm>},
    {"-fmt", output_format, "Code not valid for Output Format!"},
    {"-yc", year_and_cycle},
    {"-dex", excluded_detectors, "The instruction -dex needs two or more numbers of detectors to exclude!"},
    {"-cex", excluded_cells},
    {"-cod", name_prefix, "The Codefile is empty!"},
    {"-nor", normalisation<+1>, "A value for Monitor normalization should be given!"},
    {"-tor", normalisation<-1>, "A value for Monitor normalization should be given!"},
    {"-xmin", limit<&RunSettings::xang_min, &RunSettings::xmin_read>, "A value for minimum two-theta should be given!"},
    {"-xmax", limit<&RunSettings::xang_max, &RunSettings::xmax_read>, "A value for maximum two-theta should be given!"},
    {"-per", one_number<&RunSettings::per>,
     "The instruction -per needs a value for percentage of contributing vertical cells for K7N!"},
    {"-lab", temperature_label, "At the moment the only option is -label T"},
    {"-det", one_number<&LineOptions::idet>, "Need the number of detector!"},
};

const Option* find_option(std::string_view word) {
    for (const Option& o : kOptions)
        if (o.word == word) return &o;
    return nullptr;
}

}  // namespace

std::optional<LineOptions> process_cmdline(std::string_view cmdline, RunSettings& run) {
    Parsed p{LineOptions{}, run};

    Array1<int> pos(2000);
    int nminus = 0;
    get_separator_pos(cmdline, '-', pos, nminus);
    if (nminus == 0) {
        error_message("Not valid arguments on the command line");
        return std::nullopt;
    }
    auto piece_at = [&](int i) {
        const std::size_t from = static_cast<std::size_t>(pos(i) - 1);
        const std::size_t to = i < nminus ? static_cast<std::size_t>(pos(i + 1) - 1) : cmdline.size();
        return adjustl(cmdline.substr(from, to - from));
    };

    bool skip_next = false;
    for (int i = 1; i <= nminus; ++i) {
        Piece piece;
        piece.text = piece_at(i);
        if (skip_next) {
            skip_next = false;
            continue;
        }
        // A piece that starts with a number (a negative value cut off at its
        // minus sign) carries no option.
        if (Numbers(piece.text).n > 0) continue;

        piece.value = piece.text;
        std::string word(kOptionWordLen, ' ');
        cut_string(piece.value, nullptr, &word);
        word = trim(l_case(word));
        piece.value = trim(piece.value);
        const std::string next = i < nminus ? piece_at(i + 1) : std::string();
        piece.next = next;
        if (i < nminus) {
            const char before = cmdline[static_cast<std::size_t>(pos(i + 1) - 2)];
            piece.cut_short = before != ' ' && before != '\t';
        }
        const Option* option = find_option(word);
        const Rejection r = option ? option->apply(*option, p, piece) : reject(" Command line: " + trim(piece.text));
        if (r.rejected) {
            if (!r.message.empty()) error_message(r.message);
            if (!r.hint.empty()) info_message(r.hint);
            return std::nullopt;
        }
        skip_next = piece.skip_next;
    }

    if (len_trim(p.line.inst) == 0) {
        error_message("Instrument name was not provided!");
        return std::nullopt;
    }
    if (p.line.nb_num == 0) {
        error_message("No numors were written!");
        return std::nullopt;
    }
    if (p.line.codfil.empty()) p.line.codfil = trim(p.line.inst);
    run = std::move(p.run);
    return std::move(p.line);
}

void set_compress_program(RunSettings& run) { run.progcompress = "gunzip -c"; }

void set_compress_program(RunSettings& run, std::string_view prog) {
    run.progcompress = trim(fixlen(trim(prog), kProgCompressLen));
}

}  // namespace harvo
