// harvo-reader: the process in which the HDF5 library reads the files harvo
// is given. harvo starts it (nexus/reader_process.h) with the memory a run
// may use and the socket of their link as descriptor 3, sends it one request
// at a time and gets back the answer, with the values' bytes in a memory
// file. A file that crashes, hangs or exhausts the library ends this process
// only; harvo starts a new one for the next file.
//
//   harvo-reader MEMORY_BYTES PARENT_PID        (MEMORY_BYTES 0: no limit of its own)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <signal.h>
#include <string>
#include <vector>

#include "nexus/h5_handles.h"
#include "nexus/reader_link.h"
#include "nexus/wire.h"
#include "reader/run_file.h"

namespace {

using namespace harvo;

constexpr int kLink = 3;
// Signs of life no closer together than this.
constexpr std::chrono::milliseconds kProgressEvery{100};
// Room for the library beside the bytes of a file's values.
constexpr std::uint64_t kLibraryRoom = std::uint64_t{128} << 20;

#if !defined(__SANITIZE_ADDRESS__)
// Bytes of address space the process holds now; 0 when it cannot tell. The
// system's account of it stays open: one read per file.
std::uint64_t address_space_now() {
    static const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const long page = sysconf(_SC_PAGESIZE);
    char text[64] = {};
    if (statm < 0 || page <= 0 || pread(statm, text, sizeof text - 1, 0) <= 0) return 0;
    // The first field: the pages of the whole address space.
    return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(page);
}

#endif

// The address space the process may take for one file: what it holds, the
// file's bytes twice (the values handed over, and what the library keeps of
// them), room for the library; never beyond the hard limit. A damaged file
// whose structures make the library allocate without end finds the limit
// soon. An address-sanitized build maps far more than it uses and runs
// without the limit.
void limit_address_space(const std::string& file) {
#if defined(__SANITIZE_ADDRESS__)
    (void)file;
#else
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0) return;
    // Looked at, not opened: opening a FIFO would wait for a writer.
    struct stat st {};
    const std::uint64_t size = stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t now = address_space_now();
    if (now == 0) return;
    const std::uint64_t want = now + 2 * size + kLibraryRoom;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<std::uint64_t>(want, lim.rlim_max);
    setrlimit(RLIMIT_AS, &lim);
#endif
}

// The run's memory as the hard limit of the address space.
void limit_whole_address_space(std::uint64_t memory) {
#if defined(__SANITIZE_ADDRESS__)
    (void)memory;
#else
    rlimit lim{};
    if (memory == 0 || getrlimit(RLIMIT_AS, &lim) != 0) return;
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > memory) lim.rlim_max = memory;
    lim.rlim_cur = std::min(lim.rlim_cur, lim.rlim_max);
    setrlimit(RLIMIT_AS, &lim);
#endif
}

// Values of fewer bytes go in the answer itself.
constexpr std::uint64_t kMostInline = std::uint64_t{64} << 10;

// The memory file that carries the values' bytes of one answer, or the
// bytes that go in the answer.
class ValuesFile {
  public:
    ~ValuesFile() {
        if (map_ != MAP_FAILED) munmap(map_, size_);
    }
    std::span<std::byte> make(std::uint64_t n) {
        if (n == 0 || map_ != MAP_FAILED || !inline_.empty()) return {};
        if (n <= kMostInline) {
            inline_.resize(static_cast<std::size_t>(n));
            return inline_;
        }
        fd_.reset(memfd_create("harvo-values", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!fd_ || ftruncate(fd_.get(), static_cast<off_t>(n)) != 0) return {};
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
        if (m == MAP_FAILED) return {};
        map_ = m;
        size_ = n;
        return {static_cast<std::byte*>(m), static_cast<std::size_t>(n)};
    }
    int fd() const { return map_ != MAP_FAILED ? fd_.get() : -1; }
    std::vector<std::byte> take_inline() { return std::move(inline_); }

  private:
    std::vector<std::byte> inline_;
    Descriptor fd_;
    void* map_ = MAP_FAILED;
    std::size_t size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::uint64_t memory = std::strtoull(argv[1], nullptr, 10);
    // The reader goes when harvo goes, whatever ends it (and harvo may have
    // gone before the reader could ask for that).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(getppid()) != argv[2]) return 1;
    limit_whole_address_space(memory);
    if (!h5::open_library()) return 1;
    // The library prints nothing; its failures are noted (read_file says what they tell).
    h5::LibraryFailures failures;
    failures.listen();

    for (;;) {
        LinkMessage in = receive_message(kLink, std::chrono::milliseconds{0});
        if (in.status == LinkMessage::Status::closed) return 0;
        if (in.status != LinkMessage::Status::ok || in.kind != LinkKind::request) return 2;
        const std::optional<ReadRequest> request = decode_request(in.bytes);
        if (!request) return 2;

        limit_address_space(request->file);
        auto last = std::chrono::steady_clock::now();
        bool link_lost = false;
        const h5::Progress progress = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < kProgressEvery) return;
            last = now;
            if (!send_message(kLink, LinkKind::progress, {})) link_lost = true;
        };
        ValuesFile values;
        std::vector<std::byte> bytes;
        try {
            ReadAnswer answer =
                read_file(*request, failures, progress, [&values](std::uint64_t n) { return values.make(n); });
            answer.values_inline = values.take_inline();
            bytes = encode(answer);
        } catch (const std::bad_alloc&) {
            // No room even to say what was read: the answer is lost, and harvo hears how the reader ended.
            return 3;
        }
        if (link_lost) return 0;
        if (!send_message(kLink, LinkKind::answer, bytes, values.fd())) return 0;
    }
}
