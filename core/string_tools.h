// Paths taken apart, substrings, lists of texts, date and time.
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

std::string get_dirname(std::string_view path);
std::string get_filename(std::string_view path);
std::string get_extension(std::string_view path, std::optional<bool> dotted = std::nullopt);
int string_count(std::string_view text, std::string_view substr);
// pos is grown (contents kept) when more occurrences are found than it holds.
void get_substring_positions(std::string_view text, std::string_view substr, Array1<int>& pos, int& nsub);
std::string strip_string(std::string_view text, std::string_view marker);
// warning: blank on entry; receives the warning cut or blank-padded to its size.
void substring_replace(std::string& text, std::string_view substr, std::string_view repl, std::string& warning);
// A count beyond the elements a list holds gives false.
bool equal_sets_text(const Array1<std::string>& text1, int n1, const Array1<std::string>& text2, int n2);
void sort_strings(Array1<std::string>& list);
std::string get_datetime();

}  // namespace harvo
