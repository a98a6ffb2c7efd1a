// Files known by what they are on disk (device and inode), not by their
// names: "a", "./a", a link to it and a hard link are one file.
//
// RunInputs keeps the files a run reads, each with its role, so that no
// output of the run is opened over one of them.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"

namespace harvo {

struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The file the name leads to (symbolic links followed); none when nothing
// exists under the name.
std::optional<FileIdentity> file_identity(std::string_view name);

class RunInputs {
  public:
    // Notes a file the run reads, in its role ("calibration file", "numor",
    // ...). A name under which nothing exists is not noted; a file noted
    // before keeps its first name and role.
    void add(std::string_view name, std::string_view role);
    // Whether the output `name` (`what` it is, as "pattern file") may be
    // opened: it fails when it is one of the inputs, with a message naming
    // both roles and both names; it is fine when it is none of them (or does
    // not exist yet).
    [[nodiscard]] Outcome check_output(std::string_view name, std::string_view what) const;

  private:
    struct Input {
        std::string name;
        std::string role;
    };
    std::map<FileIdentity, Input> inputs_;
};

}  // namespace harvo
