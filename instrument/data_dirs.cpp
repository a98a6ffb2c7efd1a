/*
 * Finds the folders and numor files the program reads, keeping them in the shared data_dirs
 * record. Folders given to the setters are checked with directory_exists; a missing one is
 * reported through set_error and its flag is left false. The initializers take the numor root from
 * ZEBDATA (or the network root) and the temporary folder from TEMP, TMP or HOME.
 * get_absolute_data_path builds a six-digit numor path under the root. It searches a given
 * year-cycle folder, then data and data-1, then every cycle back from the current year, and it
 * decompresses a ".Z" copy into the temporary folder when that is what it finds.
 */
#include "instrument/data_dirs.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/external_program.h"
#include "core/interrupts.h"
#include "core/words.h"

namespace harvo {

namespace {
constexpr int kDirLen = 512;
// The facility's numor server, used when ZEBDATA is not set.
constexpr const char* kNetworkDataRoot = "/net/zebfs/numors/";
constexpr const char* kDefaultUncompress = "gzip -q -d -c";
}  // namespace

DataDirectories data_dirs;

namespace {

// Adds the trailing slash the path builders rely on when they append folder names. The empty
// string stays empty, so it still means the current directory.
std::string with_slash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// An unset variable gives empty text, which the callers treat as absent and replace with their
// next choice.
std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? trim(fixlen(v, kDirLen)) : std::string();
}

// The year written in four digits followed by the cycle digit, last three kept.
std::string year_cycle_folder(int year, int cycle) {
    std::string t = fmt_i(year, 4, 4) + fmt_i(cycle, 1);
    return t.substr(t.size() - 3);
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Runs the decompression program on the ".Z" file, its output going into a
// new, uniquely named file of the temporary directory. No shell is involved.
// On failure the partial copy is removed and the result is false.
bool decompress(const std::string& zfile, const std::string& run, std::string& copy) {
    // The command is split into words and the ".Z" file is added as its last argument. A blank
    // command fails at once.
    std::vector<std::string> args = command_words(data_dirs.uncompresscommand);
    if (args.empty()) return false;
    args.push_back(zfile);
    // The copy is named after the six-digit run plus a unique suffix, inside the temporary folder.
    const CapturedRun r = run_into_new_file(std::move(args), data_dirs.zeb_temp_directory + run + ".XXXXXX");
    if (r.file.empty()) return false;
    if (r.status != 0) {
        remove_temporary_file(r.file);
        return false;
    }
    // The whole copy is the caller's from here on: an interrupt leaves it.
    if (rename_temporary_file(r.file, r.file) != 0) {
        remove_temporary_file(r.file);
        return false;
    }
    copy = r.file;
    return true;
}

}  // namespace

void set_instrm_directory(std::optional<std::string_view> working_dir, std::optional<std::string_view> instrument,
                          std::optional<int> year, std::optional<int> cycle) {
    clear_error();
    std::string dir;
    // A working directory takes precedence over instrument, year and cycle. The two instrument
    // checks below return leaving the stored directory and flag as they were.
    if (working_dir) {
        dir = trim(*working_dir);
        if (dir.empty()) {
            data_dirs.instrm_directory.clear();  // the blank name is taken, then refused
            set_error(1, "Provided working directory string is empty");
            return;
        }
        dir = with_slash(dir);
    } else {
        if (!instrument) {
            set_error(1, "A working directory or an instrument name must be at least provided.");
            return;
        }
        if (len_trim(*instrument) == 0) {
            set_error(1, "An instrument name must be at least provided");
            return;
        }
        // The year-cycle folder is used only when both year and cycle are given. Otherwise the
        // folder is data, as in root/data/K3N/.
        const std::string folder = year && cycle ? year_cycle_folder(*year, *cycle) : std::string("data");
        dir = trim(data_dirs.zeb_data_directory) + folder + "/" + trim(*instrument) + "/";
    }
    data_dirs.instrm_directory = dir;
    // The flag tells later readers whether instrm_directory can be used; a missing folder also
    // clears the name.
    data_dirs.instrm_directory_set = directory_exists(dir);
    if (!data_dirs.instrm_directory_set) {
        set_error(1, "The INSTRM directory: '" + trim(dir) + "' doesn't exist");
        data_dirs.instrm_directory.clear();
    }
}

void set_zeb_data_directory(std::string_view path) {
    clear_error();
    if (len_trim(path) == 0) {
        // Setting got_zeb_data_directory keeps get_absolute_data_path from replacing the blank
        // root with ZEBDATA.
        data_dirs.zeb_data_directory.clear();  // paths then start in the current directory
        data_dirs.got_zeb_data_directory = true;
        return;
    }
    data_dirs.zeb_data_directory = with_slash(trim(fixlen(path, kDirLen)));
    data_dirs.got_zeb_data_directory = directory_exists(data_dirs.zeb_data_directory);
    if (!data_dirs.got_zeb_data_directory)
        set_error(1, "The ZEB directory: '" + data_dirs.zeb_data_directory + "' doesn't exist");
}

void set_instrm_geometry_directory(std::optional<std::string_view> directory) {
    // No directory means the current one, which counts as set without any check. A missing folder
    // also falls back to the current one, but with an error and the flag false.
    if (!directory) {
        data_dirs.instrm_geometry_directory.clear();
        data_dirs.instrm_geometry_directory_set = true;
        return;
    }
    data_dirs.instrm_geometry_directory = with_slash(trim(fixlen(*directory, kDirLen)));
    clear_error();
    data_dirs.instrm_geometry_directory_set = directory_exists(data_dirs.instrm_geometry_directory);
    if (!data_dirs.instrm_geometry_directory_set) {
        set_error(1, "The INSTRM Geometry directory doesn't exist, current directory assumed");
        data_dirs.instrm_geometry_directory.clear();
    }
}

void define_uncompress_program(std::string_view command) {
    data_dirs.uncompresscommand = trim(fixlen(command, kDirLen));
}

// got_zeb_data_directory stays false when the root is missing, which makes get_absolute_data_path
// try again on its next call.
void initialize_numors_directory() {
    std::string root = env_value("ZEBDATA");
    if (root.empty()) root = kNetworkDataRoot;
    data_dirs.zeb_data_directory = with_slash(root);
    data_dirs.got_zeb_data_directory = directory_exists(data_dirs.zeb_data_directory);
}

void initialize_temp_directory() {
    std::string dir = env_value("TEMP");
    if (dir.empty()) dir = env_value("TMP");
    if (dir.empty()) dir = env_value("HOME");
    data_dirs.zeb_temp_directory = with_slash(dir);
    data_dirs.got_zeb_temp_directory = directory_exists(data_dirs.zeb_temp_directory);
}

void initialize_data_directory() {
    initialize_numors_directory();
    initialize_temp_directory();
}

// With restart true the walk starts at cycle 7 of the current two-digit year, and with restart
// false only the folder is recomputed. With no restart it steps back one cycle, from cycle 1 to
// cycle 7 of the year before and from year 0 to 99; for example, year 25 cycle 1 becomes year 24
// cycle 7, folder 247.
void get_next_yearcycle(YearCycle& walk, std::string& folder, std::optional<bool> restart) {
    if (restart) {
        if (*restart) {
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            walk.year = (local.tm_year + 1900) % 100;
            walk.cycle = 7;
        }
    } else if (walk.cycle == 1) {
        walk.cycle = 7;
        walk.year = walk.year == 0 ? 99 : walk.year - 1;
    } else {
        --walk.cycle;
    }
    // The walk ends after the cycles of year 73.
    folder = walk.year == 72 ? std::string() : year_cycle_folder(walk.year, walk.cycle);
}

void get_absolute_data_path(int numor, std::string_view instrument, std::string& path, std::optional<int> year,
                            std::optional<int> cycle, std::string* actual_path) {
    // Both results start empty and stay so when no folder or file is found.
    path.clear();
    if (actual_path) actual_path->clear();
    if (!data_dirs.got_zeb_data_directory) {
        initialize_numors_directory();
        initialize_temp_directory();
        if (!data_dirs.got_zeb_data_directory) return;
    }
    // Without a temporary folder nothing is searched, not even for uncompressed files.
    if (!data_dirs.got_zeb_temp_directory) return;
    if (len_trim(data_dirs.uncompresscommand) == 0) data_dirs.uncompresscommand = kDefaultUncompress;

    // The numor is padded to six digits. For the instruments listed below the file sits in a
    // subfolder named by its second digit, so numor 134501 of K3N is looked for as
    // root/folder/k3n/k3n_3/134501.
    const std::string run = fmt_i(numor, 6, 6);
    const std::string inst = trim(l_case(fixlen(trim_left(instrument), 8)));
    std::string sub;
    for (const char* with_sub : {"k3n", "k40", "k8", "k14", "k22", "k17"})
        if (inst == with_sub) sub = inst + "_" + run.substr(1, 1) + "/";
    const std::string root = trim(data_dirs.zeb_data_directory);
    auto candidate = [&](const std::string& folder) { return root + folder + "/" + inst + "/" + sub + run; };

    auto found = [&](const std::string& file) {
        path = file;
        if (actual_path) *actual_path = file;
    };
    // A ".Z" copy is decompressed into the temporary directory.
    auto try_compressed = [&](const std::string& file) {
        const std::string zfile = file + ".Z";
        if (!file_exists(zfile)) return false;
        if (actual_path) *actual_path = zfile;
        std::string copy;
        if (decompress(zfile, run, copy)) path = copy;
        return true;
    };

    if (year && cycle) {
        const std::string file = candidate(year_cycle_folder(*year, *cycle));
        if (file_exists(file)) return found(file);
        if (try_compressed(file)) return;
    }
    // data and data-1 are checked only for plain files, never for ".Z" copies.
    for (const char* folder : {"data", "data-1"}) {
        const std::string file = candidate(folder);
        if (file_exists(file)) return found(file);
    }
    YearCycle walk;
    std::string folder;
    get_next_yearcycle(walk, folder, true);
    // The walk goes back cycle by cycle until get_next_yearcycle returns the empty folder at year
    // 72, so it covers every cycle from the current one back to year 73.
    while (len_trim(folder) > 0) {
        const std::string file = candidate(folder);
        if (file_exists(file)) return found(file);
        if (try_compressed(file)) return;
        get_next_yearcycle(walk, folder);
    }
}

}  // namespace harvo
