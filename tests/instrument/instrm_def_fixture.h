// Small helpers of the instrument-definition, pixel-geometry and directory tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/ftext.h"
#include "core/vorn_globaldeps.h"
#include "instrument/vorn_zeb_instrm.h"

namespace harvo::testing_instrm {

// A fresh directory under /tmp, removed with its content at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "harvo_instrm_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes the text into the named file (directories created) and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::string path_;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The instrument state as at program start.
inline void reset_instrument_state() {
    current_instrm = diffractometer_type{};
    current_orient = orientation_type{};
    current_instrm_set = false;
    clear_error();
}

inline Mat3 mat3_rows(const float (&r)[3][3]) {
    Mat3 m{};
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) m(i, j) = r[i - 1][j - 1];
    return m;
}

}  // namespace harvo::testing_instrm
