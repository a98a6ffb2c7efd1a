#include "instrument/generic_numor.h"

#include <algorithm>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/numor_blocks.h"
#include "instrument/numor_file.h"

namespace harvo {

namespace {

constexpr int kAText = 1024;    // the A blocks are read whole
constexpr int kNameField = 16;  // names of an F block: five fields of 16 columns a line

std::string name_text(std::string_view s) { return fixlen(s, kGenericNameLen); }
std::string value_text(std::string_view s) { return fixlen(s, kGenericValueLen); }

// One sample entry from "name:value"; without a colon both are blank.
void sample_entry(std::string_view entry, BasicNumC& list, long i) {
    list.names(i) = name_text("");
    list.cvalues(i) = value_text("");
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return;
    list.names(i) = name_text(entry.substr(0, colon));
    list.cvalues(i) = value_text(trim(entry.substr(colon + 1)));
}

// The second A block: one line of c <= 80 characters is the title (and the
// sample's name); a longer text holds "name:value" entries separated by TAB
// characters. Every piece is an entry, the last one too (the line feeds that
// the block reader puts after every 80 characters stay inside the entries,
// except at the very end of the text).
void read_sample_info(const std::string& text, int c, GenericNumor& num) {
    BasicNumC& info = num.sample_info;
    if (c < 1) return;
    if (c <= 80) {
        const std::string first = value_text(trim(text));
        const char* names[] = {"Name", "Local Contact", "Experimentalist", "Proposal Number"};
        info.n = 4;
        info.names.allocate(4);
        info.cvalues.allocate(4, value_text(""));
        for (long i = 1; i <= 4; ++i) info.names(i) = name_text(names[i - 1]);
        info.cvalues(1) = first;
        num.title = first;
        return;
    }
    const std::size_t end = text.find_last_not_of(" \n");
    const std::string_view rest =
        end == std::string::npos ? std::string_view() : std::string_view(text).substr(0, end + 1);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t tab = rest.find('\t', start);
        pieces.push_back(rest.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (pieces.back().empty()) pieces.pop_back();
    info.n = static_cast<int>(pieces.size());
    info.names.allocate(info.n);
    info.cvalues.allocate(info.n);
    for (long i = 1; i <= info.n; ++i) sample_entry(fixlen(pieces[static_cast<std::size_t>(i - 1)], 80), info, i);
}

// An F block with values: its values, named by the block's text lines from
// the second on, five names of 16 columns a line.
void read_named_reals(const RealBlock& block, BasicNumR& list) {
    if (!block.has()) return;
    list.n = block.count;
    list.names.allocate(list.n, name_text(""));
    list.rvalues.allocate(list.n);
    long k = 0;
    for (int line = 2; line <= block.text.count && k < list.n; ++line)
        for (int f = 0; f < 5 && k < list.n; ++f)
            list.names(++k) = name_text(substr(block.text.lines(line), f * kNameField + 1, (f + 1) * kNameField));
    for (long i = 1; i <= list.n; ++i) list.rvalues(i) = block(i);
}

void write_reals(std::ostream& os, const char* heading, const BasicNumR& list, const char* layout) {
    os << heading << '\n';
    for (long i = 1; i <= std::min<long>(list.n, list.names.size()); ++i)
        if (len_trim(list.names(i)) > 0) fwrite(os, layout, trim(list.names(i)), ": ", list.rvalues(i));
    os << " \n";
}

}  // namespace

void read_numor_generic(std::string_view filename, GenericNumor& num) {
    num = GenericNumor{};
    clear_error();
    NumorFile file;
    if (!file.load_k40(filename)) return;

    if (!file.r(1, num.numor)) return;
    std::string text;
    bool has = false;
    int c = 0;
    if (!file.a(1, kAText, text, has)) return;
    if (has) {
        num.instrm = substr(text, 1, 4);
        num.exp_name = substr(text, 5, 14);
        num.date = substr(text, 15, 32) + "  ";
    }
    if (!file.a(2, kAText, text, has, &c)) return;
    read_sample_info(text, c, num);

    BasicNumR* lists[] = {&num.optics_reactor, &num.mono_motors, &num.diff_motors,
                          &num.det_das,        &num.daq_params,  &num.sample_status};
    RealBlock reals;
    for (int k = 1; k <= 6; ++k) {
        if (!file.f(k, 0, num.numor, reals)) return;
        read_named_reals(reals, *lists[k - 1]);
    }
    IntBlock ints;
    if (!file.j(1, 0, num.numor, ints)) return;
    if (ints.has()) {
        BasicNumI& counts = num.counts_info;
        counts.n = ints.count;
        counts.names.allocate(1, name_text(" N. of Counts"));
        counts.ivalues.allocate(counts.n);
        for (long i = 1; i <= counts.n; ++i) counts.ivalues(i) = ints(i);
    }
}

void write_generic_numor(const GenericNumor& num, std::ostream& unit) {
    std::ostream& os = unit;
    os << "#### Numor Information ####\n";
    fwrite(os, "(A,I6.6)", "Numor: ", num.numor);
    // The date starts in column 50.
    fwrite(os, "(2A)", fixlen("Instrument: " + trim(num.instrm), 49), "Date: " + trim(num.date));
    fwrite(os, "(2A)", "Experimental Name: ", trim(num.exp_name));
    os << " \n";
    os << "#---- Sample Information ----#\n";
    const BasicNumC& info = num.sample_info;
    for (long i = 1; i <= std::min<long>({static_cast<long>(info.n), info.names.size(), info.cvalues.size()}); ++i)
        fwrite(os, "(3A)", trim(info.names(i)), ": ", trim(info.cvalues(i)));
    os << " \n";

    const BasicNumI& counts = num.counts_info;
    if (text_equal(num.instrm, "K40")) {
        const char* real8 = "(2A,G15.8)";
        write_reals(os, "#---- Diffractometer Optics and Reactor Parameters ----#", num.optics_reactor, real8);
        write_reals(os, "#---- Monochromator Motor Parameters ----#", num.mono_motors, real8);
        write_reals(os, "#---- Diffractometer Motor Parameters ----#", num.diff_motors, real8);
        write_reals(os, "#---- Detector and DAS Parameters ----#", num.det_das, real8);
        write_reals(os, "#---- Data Acquisition Parameters ----#", num.daq_params, real8);
        write_reals(os, "#---- Sample Status ----#", num.sample_status, real8);
        os << "#---- Counts Information ----#\n";
        fwrite(os, "(2A,I8)", counts.names.size() >= 1 ? trim(counts.names(1)) : std::string(), ": ", counts.n);
        os << " \n";
    } else if (text_equal(num.instrm, "K3N")) {
        os << "#---- Data Acquisition Flags ----#\n";
        const BasicNumI& flags = num.daq_flags;
        for (long i = 1; i <= std::min<long>({static_cast<long>(flags.n), flags.names.size(), flags.ivalues.size()});
             ++i)
            if (len_trim(flags.names(i)) > 0) fwrite(os, "(2A,I6)", trim(flags.names(i)), ": ", flags.ivalues(i));
        os << " \n";
        write_reals(os, "#---- Data Acquisition Parameters ----#", num.daq_params, "(2A,G15.4)");
        // Counts, time (in minutes from milliseconds) and a value in thousandths:
        // each line needs its name and its value.
        os << "#---- Counts Information ----#\n";
        const float scale[] = {1.0f, 1.0f / 60000.0f, 0.001f};
        const long lines = std::min<long>({3L, counts.names.size(), counts.ivalues.size()});
        for (long i = 1; i <= lines; ++i) {
            const float v = static_cast<float>(counts.ivalues(i));
            fwrite(os, "(2A,G15.4)", trim(counts.names(i)), ": ", i == 1 ? v : v * scale[i - 1]);
        }
        os << " \n";
    }
}

}  // namespace harvo
