/*
 * Makes a memory control group for one test and reads its control files. make reads
 * /proc/self/cgroup and /proc/self/mountinfo and takes a cgroup v2 folder only when its
 * cgroup.subtree_control lists memory; otherwise it uses the v1 memory hierarchy. The version
 * chosen, kept in v2_, decides which files limit, peak and oom_kills use. A move clears the
 * source's folder, so only one destructor removes the group.
 */
#include "control_group.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/memory_limit.h"

namespace harvo::testing {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened or read gives an empty string.
std::string whole_file(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The flush makes a write the kernel refuses, such as a rejected limit, show in the stream state
// before it is returned.
bool write_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Matches whole words separated by white space, so "memory" is not found inside a longer word.
bool lists(const std::string& words, const std::string& word) {
    std::istringstream in(words);
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
}

// A fresh folder below `parent`, named for this process.
std::optional<fs::path> fresh_child(const fs::path& parent) {
    // The process id keeps processes apart and the counter keeps apart the groups of one process.
    static std::atomic<int> made{0};
    const fs::path child = parent / ("harvo_test_" + std::to_string(getpid()) + "_" + std::to_string(made++));
    std::error_code ec;
    // An existing folder makes create_directory return false, so a group is never shared.
    if (!fs::create_directory(child, ec) || ec) return std::nullopt;
    return child;
}

}  // namespace

std::optional<MemoryGroup> MemoryGroup::make(std::string& why_not) {
    const std::string cgroups = whole_file("/proc/self/cgroup"), mountinfo = whole_file("/proc/self/mountinfo");
    // cgroup v2: the group's children get the memory controller only where
    // the group hands it down.
    if (const std::optional<ControlGroupFolder> v2 = control_group_folder(cgroups, mountinfo, true);
        v2 && lists(whole_file(v2->folder / "cgroup.subtree_control"), "memory"))
        if (const std::optional<fs::path> child = fresh_child(v2->folder)) return MemoryGroup(*child, true);
    // Also reached when v2 exists but does not hand down memory, or its child cannot be made.
    if (const std::optional<ControlGroupFolder> v1 = control_group_folder(cgroups, mountinfo, false)) {
        if (const std::optional<fs::path> child = fresh_child(v1->folder)) return MemoryGroup(*child, false);
        why_not = "no memory control group can be made below " + v1->folder.string() +
                  " (that takes the right to write there)";
        return std::nullopt;
    }
    why_not = "no control group hierarchy here hands the memory controller to the test's groups";
    return std::nullopt;
}

MemoryGroup::MemoryGroup(MemoryGroup&& other) noexcept : folder_(std::move(other.folder_)), v2_(other.v2_) {
    other.folder_.clear();
}

MemoryGroup::~MemoryGroup() {
    if (folder_.empty()) return;
    // A group is removed once no process is left in it; the reader of a
    // harvo that was ended goes a moment after it.
    for (int i = 0; i < 1000 && rmdir(folder_.c_str()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool MemoryGroup::limit(long long bytes) const {
    return write_file(folder_ / (v2_ ? "memory.max" : "memory.limit_in_bytes"), std::to_string(bytes));
}

long long MemoryGroup::peak() const {
    std::istringstream in(whole_file(folder_ / (v2_ ? "memory.peak" : "memory.max_usage_in_bytes")));
    long long bytes = -1;
    in >> bytes;
    return in ? bytes : -1;
}

// v1 memory.oom_control also holds other pairs, e.g. "under_oom 0" then "oom_kill 2" gives 2; -1
// if no oom_kill key.
long long MemoryGroup::oom_kills() const {
    std::istringstream in(whole_file(folder_ / (v2_ ? "memory.events" : "memory.oom_control")));
    std::string key;
    long long n = 0;
    while (in >> key >> n)
        if (key == "oom_kill") return n;
    return -1;
}

}  // namespace harvo::testing
