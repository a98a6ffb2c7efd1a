// The memory a run may hold, against which its ledger (core/memory_ledger.h)
// books what it holds before it is read or made: a run that would need more
// stops with a message instead of being ended by the system for want of
// memory. Decided once, at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harvo {

// Bytes of the machine's physical memory; 0 when it does not tell.
double physical_memory();

// What harvo takes of its own address space beside what its ledger books,
// with `threads` threads at work: what it maps now (its code, libraries and
// first heap) and its threads' stacks. The figures it rests on are given
// where it is defined.
std::uint64_t own_address_space(unsigned threads);

// What harvo itself takes of the machine's memory and of a control group's
// limit beside what its ledger books (its heap of small blocks, its threads'
// stacks, the kernel's part), with `threads` threads at work: kept back of
// those figures. The figures it rests on are given where it is defined.
std::uint64_t own_memory(unsigned threads);

// What a reader process takes of its own beside what it is granted (its
// heap, the kernel's part), booked while a reader runs; its code and
// libraries are file pages, which the system takes back under pressure.
std::uint64_t reader_memory();

// What a reader process maps of its own address space at start (its code,
// libraries and first heap): under a limit of the address space, its grants
// are held to the rest.
std::uint64_t reader_address_space();

// What a run may hold: the least of the machine's memory, the memory limit
// of the control groups the process runs in and the process's address-space
// limit (`ulimit -v`), or the figure of a caller that says so. Of the
// machine's memory and of the control group's limit, which harvo shares with
// its reader and which the system enforces by ending processes, the part
// that harvo holds itself is kept back (a reader's own is booked while it
// runs); of the address-space limit, which is harvo's own (the reader has
// one of its own) and which the system holds by refusing what goes beyond
// it, what harvo maps itself.
class MemoryBudget {
  public:
    // What sets the figure.
    enum class Bound : std::uint8_t { none, machine, control_group, address_space, given };

    // The process's budget, read from the system: own_memory() of the most
    // threads a run may have is kept back of the machine's memory and a
    // control group's limit, own_address_space() of the address space's.
    static MemoryBudget of_process();
    // The least of the figures known (in bytes), `kept` bytes kept back of
    // the machine's and of the control group's, `kept_of_space` of the
    // address space's, the machine's on a tie; with none known, nothing is
    // refused.
    static MemoryBudget least(std::optional<std::uint64_t> machine, std::optional<std::uint64_t> control_group,
                              std::optional<std::uint64_t> address_space, std::uint64_t kept = 0,
                              std::uint64_t kept_of_space = 0);
    // A caller's figure.
    static MemoryBudget of_bytes(std::uint64_t bytes) { return MemoryBudget(bytes, Bound::given, bytes, 0, bytes); }
    // No limit: nothing is refused. The one way to say it.
    static MemoryBudget unlimited() { return MemoryBudget(kNoLimit, Bound::none, kNoLimit, 0, kNoLimit); }

    // The bytes the ledger books against: the bound's figure less
    // what is kept back (one byte when that is as much or more); the largest
    // count when nothing bounds them.
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
    [[nodiscard]] Bound bound() const { return bound_; }
    [[nodiscard]] bool limited() const { return bound_ != Bound::none; }
    // The limit of the address space (ulimit -v) as the system gives it,
    // nothing kept back: the most any one process of the run may map (the
    // reader's address space); the largest count when there is none. (A
    // control group's limit bounds the memory a process uses, not what it
    // maps: a process maps more than it uses.)
    [[nodiscard]] std::uint64_t limit() const { return limit_; }
    // The bound's figure as the system gives it.
    [[nodiscard]] std::uint64_t figure() const { return figure_; }
    // The bytes kept back of the bound's figure for harvo itself.
    [[nodiscard]] std::uint64_t kept() const { return kept_; }
    // Whether `need` bytes fit (a figure that is no number never does).
    [[nodiscard]] bool fits(double need) const;
    friend bool operator==(const MemoryBudget&, const MemoryBudget&) = default;
    // What sets the figure, after it: "[the 40 MB] the control group of the
    // process allows".
    [[nodiscard]] std::string limit_words() const;

  private:
    static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
    MemoryBudget(std::uint64_t bytes, Bound bound, std::uint64_t figure, std::uint64_t kept, std::uint64_t limit)
        : bytes_(bytes), bound_(bound), figure_(figure), kept_(kept), limit_(limit) {}
    std::uint64_t bytes_;
    Bound bound_;
    std::uint64_t figure_;  // the bound's figure as the system gives it
    std::uint64_t kept_;
    std::uint64_t limit_;
};

// The least memory limit of the control groups that hold the process (and
// their parents): cgroup v2's memory.max, v1's memory.limit_in_bytes. From
// the texts of /proc/self/cgroup and /proc/self/mountinfo, which say where
// each group's files are; none where no group sets a limit.
std::optional<std::uint64_t> control_group_limit(std::string_view cgroups, std::string_view mountinfo);

// Where the process's group lies in the mounted hierarchy of cgroup v2 (v2
// true) or in the v1 hierarchy that holds the memory controller: its folder,
// and the mount point above it (control_group_limit reads the limits of the
// folders from one to the other). From the same texts; none where that
// hierarchy is not mounted or does not list the process.
struct ControlGroupFolder {
    std::filesystem::path folder, mount;
};
std::optional<ControlGroupFolder> control_group_folder(std::string_view cgroups, std::string_view mountinfo, bool v2);

// The code of err_vorn that says memory was wanting, not the input: a run
// stops then, where a bad input costs only that input.
inline constexpr int kNoMemoryCode = 12;
// err_vorn's flag, kNoMemoryCode and "Not enough memory for <what>".
void set_memory_error(std::string_view what);
// Whether err_vorn says memory was wanting.
bool error_of_memory();

// Runs `make`, which makes or fills large arrays; when the memory for them
// cannot be had (std::bad_alloc), false with set_memory_error(what). The
// arrays made up to then are the caller's to release.
[[nodiscard]] bool within_memory(std::string_view what, const std::function<void()>& make);

// Where `budget` is a control group's limit, which the system holds by
// ending processes, gives the system back the pages of the heap that hold
// nothing, wherever they lie in it: once the blocks the files were taken in
// are freed, what the run's ledger no longer books is no longer held. (Under
// the other bounds they cost nothing that is counted, and taking them again
// costs time.)
void give_back_free_pages(const MemoryBudget& budget);

// Bytes as whole megabytes (1048576 bytes), rounded up: "N MB".
std::string megabytes(double bytes);

// Whether the heap can give what the start of harvo takes of it, asked
// before anything of the program is made. Without that memory neither the
// program's objects nor the exception that reports their refusal can be made
// (the C++ runtime's reserve for exceptions, taken from the same room at
// load, is missing too): the program is then to stop in words at once
// (stop_without_memory_to_start, core/messages.h).
[[nodiscard]] bool memory_to_start();

}  // namespace harvo
