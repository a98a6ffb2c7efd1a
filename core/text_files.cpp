// Whole text files read into arrays of lines.
//
// Each call opens the file, reads it and closes it again. A line ends at a
// line feed; a carriage return just before it (a file written on another
// platform) is dropped as part of the line end. The last line counts even
// without a line end.
#include "core/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/words.h"

namespace harvo {

namespace {

constexpr int kLineBuffer = 256;  // width of the line buffer of the whole-file readers

enum class OpenResult { ok, missing, unreadable };

// Opens an existing regular file for reading at its start.
OpenResult open_text(const std::string& name, std::ifstream& in) {
    switch (file_kind(name)) {
        case FileKind::missing:
            return OpenResult::missing;
        case FileKind::regular:
            break;
        default:
            return OpenResult::unreadable;
    }
    in.open(name, std::ios::in | std::ios::binary);
    return in.is_open() ? OpenResult::ok : OpenResult::unreadable;
}

// read() that goes on after an interruption by a signal.
ssize_t read_some(int fd, char* to, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, to, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Reads the next line, keeping at most `keep` characters of it (the rest of a
// longer line is skipped without being held). False at the end of the file.
bool next_line(std::istream& in, std::string& out, std::size_t keep) {
    out.clear();
    std::streambuf* sb = in.rdbuf();
    std::size_t total = 0;
    char last = '\0';
    bool any = false;
    for (;;) {
        auto c = sb->sbumpc();
        if (c == std::char_traits<char>::eof()) break;
        any = true;
        char ch = std::char_traits<char>::to_char_type(c);
        if (ch == '\n') break;
        if (total < keep) out += ch;
        last = ch;
        ++total;
    }
    if (!any) return false;
    if (last == '\r' && total <= keep) out.pop_back();
    return true;
}

void file_error(const std::string& prefix, const std::string& name, OpenResult r) {
    set_error(1, prefix + "The file: " + name + (r == OpenResult::missing ? " does not exist " : " cannot be opened "));
}

}  // namespace

FileKind file_kind(std::string_view name) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(std::string(name), ec);
    // A name that cannot even be looked up (too long, say) is not there.
    if (!std::filesystem::exists(st)) return FileKind::missing;
    if (std::filesystem::is_regular_file(st)) return FileKind::regular;
    return std::filesystem::is_directory(st) ? FileKind::directory : FileKind::other;
}

bool read_regular_file(std::string_view name, std::string& bytes) {
    bytes.clear();
    // Opened without waiting, so that a FIFO put in the file's place after a
    // look at its name still cannot hold the read.
    const int fd = ::open(std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // The size it has now in one piece, then whatever it has grown by.
        bytes.resize(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
        std::size_t got = 0;
        while (ok && got < bytes.size()) {
            const ssize_t r = read_some(fd, bytes.data() + got, bytes.size() - got);
            if (r <= 0) {
                ok = r == 0;
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
        char more[1 << 16];
        while (ok) {
            const ssize_t r = read_some(fd, more, sizeof more);
            if (r <= 0) {
                ok = r == 0;
                break;
            }
            bytes.append(more, static_cast<std::size_t>(r));
        }
    }
    ::close(fd);
    if (!ok) bytes.clear();
    return ok;
}

int number_lines(std::string_view filename, std::optional<std::string_view> marker) {
    std::string name = trim(filename);
    std::ifstream in;
    if (OpenResult r = open_text(name, in); r != OpenResult::ok) {
        file_error("Number_lines@STRINGS: ", name, r);
        return 0;
    }
    int m = 0;
    std::string key;
    if (marker) {
        m = len_trim(*marker);
        key = u_case(substr(*marker, 1, m));
    }
    int n = 0;
    std::string line;
    while (n < INT_MAX && next_line(in, line, kLineBuffer)) {
        if (marker) {
            std::string head = substr(adjustl(fixlen(line, kLineBuffer)), 1, m);
            if (u_case(head) == key) break;
        }
        ++n;
    }
    return n;
}

void reading_lines(std::string_view filename, int n, Array1<std::string>& lines, int width) {
    if (n < 1) return;
    std::string name = trim(filename);
    std::ifstream in;
    if (OpenResult r = open_text(name, in); r != OpenResult::ok) {
        file_error("", name, r);
        return;
    }
    if (width < 0) width = 0;
    // Never past the caller's array; a file shorter than n leaves blank lines.
    long last = std::min<long>(n, lines.ubound());
    std::string line;
    bool more = true;
    for (long i = 1; i <= last; ++i) {
        more = more && next_line(in, line, static_cast<std::size_t>(width));
        if (i >= lines.lbound()) lines(i) = fixlen(more ? line : std::string(), width);
    }
}

TextFile reading_file(std::string_view filename) {
    TextFile f;
    f.fname = trim(filename);
    f.nlines = 0;
    std::ifstream in;
    if (OpenResult r = open_text(f.fname, in); r != OpenResult::ok) {
        file_error("", f.fname, r);
        return f;
    }
    std::vector<std::string> held;
    std::string line;
    while (held.size() < INT_MAX && next_line(in, line, kLineBuffer)) held.push_back(trim(line));
    if (held.empty()) {
        set_error(1, "The file: " + f.fname + " contains no lines ! ");
        return f;
    }
    f.nlines = static_cast<int>(held.size());
    f.line.allocate(f.nlines);
    for (int i = 1; i <= f.nlines; ++i) f.line(i).str = std::move(held[static_cast<std::size_t>(i - 1)]);
    return f;
}

FileList file_to_filelist(std::string_view filename) {
    FileList fl;
    std::string name = trim(filename);
    int n = number_lines(name);
    if (n == 0) {
        set_error(1, "The file " + name + " contains nothing");
        return fl;
    }
    fl.nlines = n;
    fl.line.allocate(n, std::string(kLineBuffer, ' '));
    reading_lines(name, n, fl.line, kLineBuffer);
    return fl;
}

}  // namespace harvo
