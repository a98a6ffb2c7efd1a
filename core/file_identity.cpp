/*
 * Identifies files by the device and inode that stat reports, so different names for one file
 * compare equal. RunInputs maps each identity to the first name and role added for it.
 * check_output looks up an output's identity and fails, with a message naming both files, only
 * when it matches an input.
 */
#include "core/file_identity.h"

#include <sys/stat.h>

namespace harvo {

std::optional<FileIdentity> file_identity(std::string_view name) {
    struct stat st {};
    if (name.empty() || ::stat(std::string(name).c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

void RunInputs::add(std::string_view name, std::string_view role) {
    if (const std::optional<FileIdentity> id = file_identity(name))
        inputs_.try_emplace(*id, Input{std::string(name), std::string(role)});
}

Outcome RunInputs::check_output(std::string_view name, std::string_view what) const {
    const std::optional<FileIdentity> id = file_identity(name);
    if (!id) return {};
    const auto found = inputs_.find(*id);
    if (found == inputs_.end()) return {};
    return Failure{"The " + std::string(what) + " " + std::string(name) + " is the " + found->second.role + " " +
                   found->second.name + " of this run: nothing is written to it"};
}

}  // namespace harvo
