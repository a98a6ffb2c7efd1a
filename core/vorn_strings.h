// Text files held as lines, words and numbers of a line, letter case, string tools.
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

struct string_array_type {
    std::string str;  // the line cut to 256 characters, trailing blanks removed
    bool operator==(const string_array_type&) const = default;
};

struct file_type {
    std::string fname;
    int nlines = 0;
    Array1<string_array_type> line;
};

struct filelist_type {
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
file_type reading_file(std::string_view filename);
filelist_type file_to_filelist(std::string_view filename);

// What a name stands for on disk. Input is read only from regular files: a
// FIFO or a device would hold the read waiting for ever.
enum class FileKind { missing, regular, directory, other };
FileKind file_kind(std::string_view name);

// The whole of a regular file, read in large pieces. False (bytes empty) when
// the file is missing, is not a regular file or cannot be read.
bool read_regular_file(std::string_view name, std::string& bytes);

// Words, numbers and letter case.
std::string u_case(std::string_view text);
std::string l_case(std::string_view text);
std::string pack_string(std::string_view text);
// The word is stored cut or blank-padded to the size *word has on entry;
// *word_len is the length of the word found.
void cut_string(std::string& line, int* rest_len = nullptr, std::string* word = nullptr,
                int* word_len = nullptr);
// pos is grown (contents kept) when more separators are found than it holds.
void get_separator_pos(std::string_view line, char sep, Array1<int>& pos, int& ncount);
// Each word is stored cut or blank-padded to the size the element has on entry;
// stops with "Dimension of DIRE exceeded" when dire is full.
void get_words(std::string_view line, Array1<std::string>& dire, int& ic,
               std::optional<char> sep = std::nullopt);
// Reads every number of the line into vet and ivet and their count into iv.
// Both arrays are grown (contents kept) when the line holds more numbers than
// they have elements, so that iv is always the true count. An integer part
// beyond the 32-bit range gives INT_MAX (INT_MIN for a negative number).
void get_num(std::string_view line, Array1<float>& vet, Array1<int>& ivet, int& iv);

// String tools.
std::string get_dirname(std::string_view path);
std::string get_filename(std::string_view path);
std::string get_extension(std::string_view path, std::optional<bool> dotted = std::nullopt);
int string_count(std::string_view text, std::string_view substr);
// pos is grown like the separator positions.
void get_substring_positions(std::string_view text, std::string_view substr, Array1<int>& pos, int& nsub);
std::string strip_string(std::string_view text, std::string_view marker);
// warning: blank on entry; receives the warning cut or blank-padded to its size.
void substring_replace(std::string& text, std::string_view substr, std::string_view repl, std::string& warning);
// A count beyond the elements a list holds gives false.
bool equal_sets_text(const Array1<std::string>& text1, int n1, const Array1<std::string>& text2, int n2);
void sort_strings(Array1<std::string>& list);
std::string get_datetime();

}  // namespace harvo
