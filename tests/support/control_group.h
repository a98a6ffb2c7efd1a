// A memory control group made for one test, in which the programs it runs
// are held to a memory limit that the system enforces by ending them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace harvo::testing {

// A child of the group that holds the test process: in cgroup v2 when the
// memory controller is given to that group's children, else in the memory
// hierarchy of cgroup v1. Removed when the object goes (the processes run
// in it have ended by then; a moment is allowed for those that end with
// them).
class MemoryGroup {
  public:
    // A fresh group without a limit of its own, or nothing, with the reason in
    // `why_not` (no memory controller mounted, no right to make a group, ...).
    static std::optional<MemoryGroup> make(std::string& why_not);
    ~MemoryGroup();
    MemoryGroup(MemoryGroup&& other) noexcept;
    MemoryGroup& operator=(MemoryGroup&&) = delete;
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;

    // The group's folder: RunLimits::control_group runs a program in it.
    const std::filesystem::path& folder() const { return folder_; }
    // Limits the memory of the group to `bytes` (memory.max in v2,
    // memory.limit_in_bytes in v1); false when the system refuses it.
    bool limit(long long bytes) const;
    // The most memory the group's processes have held at once (v1
    // memory.max_usage_in_bytes, v2 memory.peak), page cache included; -1
    // when the system does not tell.
    long long peak() const;
    // Processes of the group the system has ended for want of memory (the
    // oom_kill count of memory.events in v2, memory.oom_control in v1); -1
    // when the system does not count them.
    long long oom_kills() const;

  private:
    MemoryGroup(std::filesystem::path folder, bool v2) : folder_(std::move(folder)), v2_(v2) {}
    std::filesystem::path folder_;
    bool v2_ = false;
};

}  // namespace harvo::testing
