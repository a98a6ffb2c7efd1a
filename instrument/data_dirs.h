// Data directories and the search for a numor's file in the facility's data
// tree: <root>data/, <root>data-1/, then one folder per year and reactor
// cycle, newest first (<root>YYC/), each holding <instrument>/[<sub>/]NNNNNN.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harvo {

// Where the data root and the temporary directory point before they are set.
inline constexpr const char* kUnsetDataFolder = "C:\\ZebData\\";

// The directory settings of the run (a directory name that has been set ends
// with "/"). The operations below set them from the option line and the
// environment; the numor search reads them. They live as long as the program,
// in its one instance `data_dirs`.
struct DataDirectories {
    std::string zeb_data_directory = kUnsetDataFolder;
    bool got_zeb_data_directory = false;
    std::string zeb_temp_directory = kUnsetDataFolder;
    bool got_zeb_temp_directory = false;
    std::string instrm_directory;
    bool instrm_directory_set = false;
    std::string instrm_geometry_directory;
    bool instrm_geometry_directory_set = false;
    // Decompression program and its options, separated by blanks; blank means
    // "gzip -q -d -c". It is run without a shell, the compressed file added as
    // the last argument.
    std::string uncompresscommand;
};
extern DataDirectories data_dirs;

// Where a walk through the year/cycle folders stands: two-digit year, cycle 1 to 7.
struct YearCycle {
    int year = 0;
    int cycle = 0;
};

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
void get_next_yearcycle(YearCycle& walk, std::string& folder, std::optional<bool> restart = std::nullopt);

// Finds the file of a run: path = the file to read (the file found, or the
// decompressed copy of a ".Z" file in the temporary directory), blank when
// none; actual_path = the file found in the data tree.
void get_absolute_data_path(int numor, std::string_view instrument, std::string& path,
                            std::optional<int> year = std::nullopt, std::optional<int> cycle = std::nullopt,
                            std::string* actual_path = nullptr);

}  // namespace harvo
