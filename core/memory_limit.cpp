#include "core/memory_limit.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

#include "core/error_record.h"
#include "core/workers.h"

namespace harvo {

namespace {

namespace fs = std::filesystem;

// Where a control-group hierarchy is mounted: the folder, and the path
// within the hierarchy that the folder shows.
struct Mount {
    std::string root;
    fs::path point;
};

std::string whole_file(const char* name) {
    std::ifstream in(name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool has_item(std::string_view list, std::string_view item) {
    const std::vector<std::string_view> items = split(list, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

// A path of mountinfo with its octal escapes ("\040" for a blank) undone.
std::string unescaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4) {
            int code = 0;
            if (std::from_chars(s.data() + i + 1, s.data() + i + 4, code, 8).ptr == s.data() + i + 4) {
                out += static_cast<char>(code);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The mount of cgroup v2 (v2 true) or of the v1 hierarchy that holds the
// memory controller. A mountinfo line: id, parent, device, root, mount point,
// options, optional fields, "-", file-system type, source, super options.
std::optional<Mount> find_mount(std::string_view mountinfo, bool v2) {
    for (const std::string_view line : split(mountinfo, '\n')) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const std::vector<std::string_view> left = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> right = split(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3) continue;
        if (v2 ? right[0] == "cgroup2" : right[0] == "cgroup" && has_item(right[2], "memory"))
            return Mount{unescaped(left[3]), unescaped(left[4])};
    }
    return std::nullopt;
}

// The path of the process's group: the line "0::<path>" of cgroup v2, or the
// v1 line whose controllers include memory.
std::optional<std::string> group_path(std::string_view cgroups, bool v2) {
    for (const std::string_view line : split(cgroups, '\n')) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        if (v2 ? id == "0" && controllers.empty() : has_item(controllers, "memory"))
            return std::string(line.substr(second + 1));
    }
    return std::nullopt;
}

// The limit a file holds; none for "max" (no limit) or what is no number.
std::optional<std::uint64_t> limit_in(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<ControlGroupFolder> control_group_folder(std::string_view cgroups, std::string_view mountinfo, bool v2) {
    const std::optional<Mount> mount = find_mount(mountinfo, v2);
    const std::optional<std::string> path = group_path(cgroups, v2);
    if (!mount || !path) return std::nullopt;
    // The folder shows the hierarchy from its root down: the group's path
    // below that root (a group outside it is seen at the mount point).
    std::string below = *path;
    if (mount->root != "/")
        below =
            path->starts_with(mount->root) && (path->size() == mount->root.size() || (*path)[mount->root.size()] == '/')
                ? path->substr(mount->root.size())
                : std::string();
    fs::path dir = (mount->point / fs::path(below).relative_path()).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();  // the mount point itself, written with a "/" after it
    return ControlGroupFolder{dir, mount->point.lexically_normal()};
}

namespace {

// The least limit in `file` of the process's group and of the groups above
// it, up to the mount point.
std::optional<std::uint64_t> least_limit(std::string_view cgroups, std::string_view mountinfo, bool v2) {
    const std::optional<ControlGroupFolder> folder = control_group_folder(cgroups, mountinfo, v2);
    if (!folder) return std::nullopt;
    fs::path dir = folder->folder;
    const char* const file = v2 ? "memory.max" : "memory.limit_in_bytes";
    std::optional<std::uint64_t> least;
    for (;;) {
        if (const std::optional<std::uint64_t> limit = limit_in(dir / file); limit && (!least || *limit < *least))
            least = limit;
        if (dir == folder->mount || !dir.has_relative_path() || dir.parent_path() == dir) return least;
        dir = dir.parent_path();
    }
}

}  // namespace

double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

std::optional<std::uint64_t> control_group_limit(std::string_view cgroups, std::string_view mountinfo) {
    const std::optional<std::uint64_t> v2 = least_limit(cgroups, mountinfo, true);
    const std::optional<std::uint64_t> v1 = least_limit(cgroups, mountinfo, false);
    if (v2 && v1) return std::min(*v2, *v1);
    return v2 ? v2 : v1;
}

std::uint64_t own_memory(unsigned threads) {
    // Measured (RssAnon of /proc/PID/status against what the ledger books,
    // at every booking that grows) on K7N runs of 2, 10 and 50 scans on 1 and
    // 8 threads, and ASCII and NeXus commands of 1, 100, 1000 and 3000 runs:
    // beside what the ledger books, harvo holds 0.45 MB of heap at start and
    // 0.5 to 0.95 MB as it runs (the heap given back once the files are read
    // among it); and the kernel's part of it (its page tables, the link's
    // buffers). The memory of its code and libraries is file pages, which
    // the system takes back under pressure rather than end a process.
    constexpr std::uint64_t kProgram = std::uint64_t{5} << 18;
    // A worker thread's stack as it is used, and the kernel's part of it.
    constexpr std::uint64_t kThread = std::uint64_t{64} << 10;
    return kProgram + kThread * threads;
}

std::uint64_t reader_memory() {
    // Measured as own_memory(): beside what it is granted (the library's
    // work, its values room and memory files), the reader holds 1.0 to 1.3
    // MB of heap and the kernel's part.
    return std::uint64_t{2} << 20;
}

std::uint64_t reader_address_space() {
    // Measured (VmSize of /proc/PID/status as it says hello): 11.3 MB.
    return std::uint64_t{12} << 20;
}

std::uint64_t own_address_space(unsigned threads) {
    // Measured (VmPeak of /proc/PID/status) on the K7N runs of the tests
    // under `ulimit -v`, where all threads share one heap: beside what harvo
    // maps at start (11 MB) and what the ledger books (the writer of
    // the virtual detector among them), each worker thread maps its stack
    // (256 KiB).
    std::uint64_t now = 0;
    if (std::ifstream statm("/proc/self/statm"); statm >> now) now *= static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    constexpr std::uint64_t kThread = std::uint64_t{256} << 10;
    return now + kThread * threads;
}

MemoryBudget MemoryBudget::of_process() {
    const double machine = physical_memory();
    rlimit space{};
    const bool limited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    return least(machine > 0.0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(machine)) : std::nullopt,
                 control_group_limit(whole_file("/proc/self/cgroup"), whole_file("/proc/self/mountinfo")),
                 limited ? std::optional<std::uint64_t>(space.rlim_cur) : std::nullopt, own_memory(ThreadCount::most()),
                 limited ? own_address_space(ThreadCount::most()) : 0);
}

MemoryBudget MemoryBudget::least(std::optional<std::uint64_t> machine, std::optional<std::uint64_t> control_group,
                                 std::optional<std::uint64_t> address_space, std::uint64_t kept,
                                 std::uint64_t kept_of_space) {
    MemoryBudget budget = unlimited();
    for (const auto& [bytes, bound] :
         {std::pair{machine, Bound::machine}, std::pair{control_group, Bound::control_group},
          std::pair{address_space, Bound::address_space}}) {
        if (!bytes) continue;
        const std::uint64_t keep = bound == Bound::address_space ? kept_of_space : kept;
        // Nothing left is one byte: a budget that refuses every array.
        const std::uint64_t left = *bytes > keep ? *bytes - keep : 1;
        if (budget.bound_ == Bound::none || left < budget.bytes_) {
            budget.bytes_ = left;
            budget.bound_ = bound;
            budget.figure_ = *bytes;
            budget.kept_ = keep;
        }
        if (bound == Bound::address_space) budget.limit_ = *bytes;
    }
    return budget;
}

bool MemoryBudget::fits(double need) const {
    return !std::isnan(need) && (bound_ == Bound::none || need <= static_cast<double>(bytes_));
}

std::string MemoryBudget::limit_words() const {
    switch (bound_) {
        case Bound::machine:
            return "this machine has";
        case Bound::control_group:
            return "the control group of the process allows";
        case Bound::address_space:
            return "of address space the process may map (ulimit -v)";
        case Bound::given:
            return "the run may use";
        default:
            return "the memory of this machine holds";
    }
}

bool memory_to_start() {
    // Measured (malloc_stats at the first stop of a command and of a K7N
    // run, under a limit of the address space at which the ledger refuses
    // everything): 93 to 100 KB of heap in use, 71 KB of it the C++
    // runtime's reserve for exceptions, taken at load from the same room. A
    // block larger than that reserve is asked for: where there is room for
    // it now, there was room for the reserve then, and there is for the rest
    // of the start.
    constexpr std::size_t kStart = std::size_t{128} << 10;
    // Kept in a volatile so that the request is made, not reasoned away.
    void* volatile block = std::malloc(kStart);
    const bool had = block != nullptr;
    std::free(block);
    return had;
}

void set_memory_error(std::string_view what) { set_error(kNoMemoryCode, "Not enough memory for " + std::string(what)); }

bool error_of_memory() { return err_vorn.flag && err_vorn.ierr == kNoMemoryCode; }

bool within_memory(std::string_view what, const std::function<void()>& make) {
    try {
        make();
        return true;
    } catch (const std::bad_alloc&) {
        set_memory_error(what);
        return false;
    }
}

void give_back_free_pages(const MemoryBudget& budget) {
    if (budget.bound() == MemoryBudget::Bound::control_group) (void)malloc_trim(0);
}

std::string megabytes(double bytes) {
    char text[400];
    std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1048576.0));
    return text;
}

}  // namespace harvo
