// Whole text files read into arrays of lines, and what a name stands for on disk.
//
// Fixed-width texts are std::string whose size() is their width: operations
// that store "cut or blank-padded to the length of the caller's text" use the
// size the caller's string has on entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

struct TextLine {
    std::string str;  // the line cut to 256 characters, trailing blanks removed
    bool operator==(const TextLine&) const = default;
};

struct TextFile {
    std::string fname;
    int nlines = 0;
    Array1<TextLine> line;
};

struct FileList {
    int nlines = 0;
    Array1<std::string> line;  // 256 characters each
};

// Text files as line arrays. Each call opens the file, reads it and closes it.
// A missing file, and one that exists but cannot be opened for reading (a
// directory, a FIFO or device, no permission), set err_vorn (flag, ierr 1,
// message).
int number_lines(std::string_view filename, std::optional<std::string_view> marker = std::nullopt);
// Reads the first n lines into lines(1..n); each element is cut or blank-padded
// to `width` characters. Elements past the end of lines are never written; a
// file shorter than n lines leaves blank elements after its last line.
void reading_lines(std::string_view filename, int n, Array1<std::string>& lines, int width);
TextFile reading_file(std::string_view filename);
FileList file_to_filelist(std::string_view filename);

// What a name stands for on disk. Input is read only from regular files: a
// FIFO or a device would hold the read waiting for ever.
enum class FileKind { missing, regular, directory, other };
FileKind file_kind(std::string_view name);

// The whole of a regular file, read in large pieces. False (bytes empty) when
// the file is missing, is not a regular file or cannot be read.
[[nodiscard]] bool read_regular_file(std::string_view name, std::string& bytes);

}  // namespace harvo
