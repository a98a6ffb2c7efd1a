// A folder in which the system refuses the files a program writes, for the
// reason a test asks, so that the program's messages can be checked against
// the real refusal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_harvo.h"

namespace harvo::testing {

enum class Refusal {
    full,           // a file system without space left: "No space left on device"
    read_only,      // a file system mounted read-only: "Read-only file system"
    not_permitted,  // a folder the program's user may not write: "Permission denied"
};

// The folder "out" of a scratch directory, where the program runs and meets
// the refusal, and the folder "kept" beside it. The outputs not under test
// go to "kept" through links from "out" to empty files there, made before
// the refusal.
//
// full and read_only mount a tmpfs of 200 KB on "out" (filled to its last
// byte by a file "filler", or mounted read-only) in a mount namespace of the
// test process's own, made on first use: no mount outlives the process, and
// none is seen outside it. The tmpfs is unmounted when the object goes.
// not_permitted runs the program as the user "nobody" (limits()), to whom
// "kept" is given; root is refused nothing by permission bits.
class RefusingFolder {
  public:
    // Nothing, with the reason in `why_not`, when the system allows no such
    // folder here (no right to mount, no user "nobody", a `program` that
    // user may not run).
    static std::optional<RefusingFolder> make(const ScratchDir& dir, Refusal refusal,
                                              const std::vector<std::string>& kept, const std::string& program,
                                              std::string& why_not);
    ~RefusingFolder();
    RefusingFolder(RefusingFolder&& other) noexcept;
    RefusingFolder& operator=(RefusingFolder&&) = delete;
    RefusingFolder(const RefusingFolder&) = delete;
    RefusingFolder& operator=(const RefusingFolder&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // The limits to run the program with: as "nobody" for not_permitted.
    const RunLimits& limits() const { return limits_; }
    // The names in "out" beyond the links and the filler: what the program
    // left there.
    std::vector<std::string> left() const;

  private:
    RefusingFolder(std::filesystem::path folder, bool mounted) : folder_(std::move(folder)), mounted_(mounted) {}
    std::filesystem::path folder_;
    bool mounted_ = false;
    RunLimits limits_;
    std::vector<std::string> made_;  // the links and the filler
};

}  // namespace harvo::testing
