#include "refusing_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace harvo::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFiller = "filler";

std::string with_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Moves the test process into a mount namespace of its own, whose mounts
// propagate nowhere: what it mounts is seen by no other process than its
// children and goes with it. Once per process; false, with why_not, when the
// system refuses it.
bool own_mount_namespace(std::string& why_not) {
    static int err = -1;  // -1: not tried yet
    if (err < 0) {
        err = 0;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) err = errno;
    }
    if (err != 0) why_not = std::string("no mount namespace of the test's own can be made here: ") + std::strerror(err);
    return err == 0;
}

// Writes the file until the file system has no byte left; false when the
// writes stop for another reason.
bool fill(const fs::path& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    int err = 0;
    while (err == 0) {
        if (write(fd, block.data(), block.size()) < 0 && errno != EINTR) err = errno;
    }
    close(fd);
    return err == ENOSPC;
}

// Whether the user may run the program and work in the folder: checked in a
// child process that has become that user.
bool user_may_run(const passwd& user, const std::string& program, const fs::path& folder) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const bool may = setgroups(0, nullptr) == 0 && setresgid(user.pw_gid, user.pw_gid, user.pw_gid) == 0 &&
                         setresuid(user.pw_uid, user.pw_uid, user.pw_uid) == 0 && access(program.c_str(), X_OK) == 0 &&
                         access(folder.c_str(), R_OK | X_OK) == 0;
        _exit(may ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<RefusingFolder> RefusingFolder::make(const ScratchDir& dir, Refusal refusal,
                                                   const std::vector<std::string>& kept, const std::string& program,
                                                   std::string& why_not) {
    const fs::path out = dir / "out", keep = dir / "kept";
    fs::create_directory(out);
    fs::create_directory(keep);
    const bool mounted = refusal != Refusal::not_permitted;
    if (mounted) {
        if (!own_mount_namespace(why_not)) return std::nullopt;
        if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=200k,mode=0755") != 0) {
            why_not = with_errno("a tmpfs cannot be mounted here");
            return std::nullopt;
        }
    }
    RefusingFolder folder(out, mounted);
    // Each link names a file: an output replaced through a link takes the
    // place of the file it points to.
    for (const std::string& name : kept) {
        write_text(keep / name, "");
        fs::create_symlink(fs::path("..") / "kept" / name, out / name);
        folder.made_.push_back(name);
    }
    switch (refusal) {
        case Refusal::full:
            if (!fill(out / kFiller)) {
                why_not = "the tmpfs could not be filled";
                return std::nullopt;
            }
            folder.made_.push_back(kFiller);
            break;
        case Refusal::read_only:
            if (mount(nullptr, out.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                why_not = with_errno("the tmpfs cannot be mounted read-only");
                return std::nullopt;
            }
            break;
        case Refusal::not_permitted: {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) {
                why_not = "no user \"nobody\" to run the program as";
                return std::nullopt;
            }
            // The user reaches the folders through the scratch directory and
            // writes in "kept" only.
            fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
            std::vector<fs::path> owned = {keep};
            for (const std::string& name : kept) owned.push_back(keep / name);
            for (const fs::path& p : owned) {
                if (chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                    why_not = with_errno("the files kept cannot be given to nobody");
                    return std::nullopt;
                }
            }
            if (!user_may_run(*nobody, program, out)) {
                why_not = "the user nobody may not run " + program + " in " + out.string();
                return std::nullopt;
            }
            folder.limits_.user = static_cast<int>(nobody->pw_uid);
            folder.limits_.group = static_cast<int>(nobody->pw_gid);
            break;
        }
    }
    return folder;
}

RefusingFolder::~RefusingFolder() {
    if (!mounted_) return;
    // The program has ended; a lazy unmount only if something still holds it.
    if (umount2(folder_.c_str(), 0) != 0) umount2(folder_.c_str(), MNT_DETACH);
}

RefusingFolder::RefusingFolder(RefusingFolder&& other) noexcept
    : folder_(std::move(other.folder_)),
      mounted_(std::exchange(other.mounted_, false)),
      limits_(std::move(other.limits_)),
      made_(std::move(other.made_)) {}

std::vector<std::string> RefusingFolder::left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (std::find(made_.begin(), made_.end(), name) == made_.end()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace harvo::testing
