// Data directories and the search for a numor's file in the facility's data
// tree: <root>data/, <root>data-1/, then one folder per year and reactor
// cycle, newest first (<root>YYC/), each holding <instrument>/[<sub>/]NNNNNN.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harvo {

// Directory settings (a directory name that has been set ends with "/").
extern std::string zeb_data_directory;
extern bool got_zeb_data_directory;
extern std::string zeb_temp_directory;
extern bool got_zeb_temp_directory;
extern std::string instrm_directory;
extern bool instrm_directory_set;
extern std::string instrm_geometry_directory;
extern bool instrm_geometry_directory_set;
// Decompression program and its options, separated by blanks; blank means
// "gzip -q -d -c". It is run without a shell, the compressed file added as
// the last argument.
extern std::string uncompresscommand;
// Cursor of the year/cycle walk: two-digit year, cycle 1 to 7.
extern int year_zebdata;
extern int cycle_number;

// Sets instrm_directory: the working directory when given, otherwise
// <data root><YYC or "data">/<instrument>/. Failures: err_vorn (flag, ierr 1).
void set_instrm_directory(std::optional<std::string_view> working_dir = std::nullopt,
                          std::optional<std::string_view> instrument = std::nullopt,
                          std::optional<int> year = std::nullopt, std::optional<int> cycle = std::nullopt);
void set_zeb_data_directory(std::string_view path);
void set_instrm_geometry_directory(std::optional<std::string_view> directory = std::nullopt);
void define_uncompress_program(std::string_view command);

// From the environment: the data root from ZEBDATA, the temporary directory
// from TEMP, TMP or HOME.
void initialize_numors_directory();
void initialize_temp_directory();
void initialize_data_directory();

// Advances the walk (restart true: cycle 7 of the current year) and gives the
// folder name, blank once the walk is over.
void get_next_yearcycle(std::string& folder, std::optional<bool> restart = std::nullopt);

// Finds the file of a run: path = the file to read (the file found, or the
// decompressed copy of a ".Z" file in the temporary directory), blank when
// none; actual_path = the file found in the data tree.
void get_absolute_data_path(int numor, std::string_view instrument, std::string& path,
                            std::optional<int> year = std::nullopt, std::optional<int> cycle = std::nullopt,
                            std::string* actual_path = nullptr);

}  // namespace harvo
