// Words and numbers of a line, letter case.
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

std::string u_case(std::string_view text);
std::string l_case(std::string_view text);
std::string pack_string(std::string_view text);
// The word is stored cut or blank-padded to the size *word has on entry;
// *word_len is the length of the word found.
void cut_string(std::string& line, int* rest_len = nullptr, std::string* word = nullptr, int* word_len = nullptr);
// pos is grown (contents kept) when more separators are found than it holds.
void get_separator_pos(std::string_view line, char sep, Array1<int>& pos, int& ncount);
// Each word is stored cut or blank-padded to the size the element has on entry;
// stops with "Dimension of DIRE exceeded" when dire is full.
void get_words(std::string_view line, Array1<std::string>& dire, int& ic, std::optional<char> sep = std::nullopt);
// Reads every number of the line into vet and ivet and their count into iv.
// Both arrays are grown (contents kept) when the line holds more numbers than
// they have elements, so that iv is always the true count. An integer part
// beyond the 32-bit range gives INT_MAX (INT_MIN for a negative number).
void get_num(std::string_view line, Array1<float>& vet, Array1<int>& ivet, int& iv);

}  // namespace harvo
