// harvo-reader: the process in which the HDF5 library reads the files harvo
// is given. harvo starts it (nexus/reader_process.h) with the memory a run
// may use and its end of their link, as nexus/reader_protocol.h says, sends
// it requests and gets back the answers, with the values' bytes in a memory
// file. A file that crashes, hangs or exhausts the library ends this process
// only; harvo starts a new one for the next file.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <new>
#include <signal.h>
#include <string>
#include <vector>

#include "nexus/chunk_filters.h"
#include "nexus/h5_handles.h"
#include "nexus/reader_link.h"
#include "nexus/reader_protocol.h"
#include "nexus/wire.h"
#include "reader/run_file.h"

namespace {

using namespace harvo;
using protocol::Exit;
using protocol::Message;

constexpr int kLink = protocol::kLinkDescriptor;
// Signs of life no closer together than this.
constexpr std::chrono::milliseconds kProgressEvery{100};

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

// Holds the address space to what the process mapped at start and what the
// request grants: a damaged file whose structures make the library allocate
// without end finds the limit at once, and the process never takes more than
// harvo booked for it. Never beyond the hard limit. An address-sanitized
// build maps far more than it uses and runs without the limit.
void limit_address_space(std::uint64_t start, const Grant& grant) {
#if defined(__SANITIZE_ADDRESS__)
    (void)start;
    (void)grant;
#else
    rlimit lim{};
    if (start == 0 || getrlimit(RLIMIT_AS, &lim) != 0) return;
    const std::uint64_t want = grant.unlimited() ? RLIM_INFINITY : saturated_sum(start, grant.total());
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<std::uint64_t>(want, lim.rlim_max);
    setrlimit(RLIMIT_AS, &lim);
#endif
}

// The run's memory as the hard limit of the address space.
void limit_whole_address_space(std::uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
#else
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0) return;
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > bytes) lim.rlim_max = bytes;
    lim.rlim_cur = std::min(lim.rlim_cur, lim.rlim_max);
    setrlimit(RLIMIT_AS, &lim);
#endif
}

// Where the values' bytes are read: a room kept from one answer to the next
// when they are few enough to travel in the answer (protocol::kMostInAnswer),
// or the memory file that hands them over. Pieces of them no larger than
// that room are gathered there and written into the file a roomful at a
// time (its pages are then made as they are written, not cleared first);
// a larger piece is read straight into the file, mapped. Either way they
// are held once.
class ValuesRoom : public h5::ValuesOut {
  public:
    // Room for `n` bytes in all; none when there is no memory for them.
    h5::ValuesOut* make(std::uint64_t n) {
        made_ = 0;
        gathered_ = 0;
        file_.reset();
        unmap();
        try {
            if (n > protocol::kMostInAnswer) {
                Descriptor file(memfd_create("harvo-values", MFD_CLOEXEC | MFD_ALLOW_SEALING));
                if (!file || ftruncate(file.get(), static_cast<off_t>(n)) != 0) return nullptr;
                file_ = std::move(file);
            }
            (void)room_.get(static_cast<std::size_t>(std::min(n, protocol::kMostInAnswer)));
            made_ = static_cast<std::size_t>(n);
            return this;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    std::span<std::byte> room(std::uint64_t at, std::uint64_t n) override {
        last_ = {};
        if (!file_) return {room_.get(made_) + at, static_cast<std::size_t>(n)};
        // Gathered: after what the room holds, where it has room for them.
        if (n <= protocol::kMostInAnswer) {
            if (gathered_ != 0 && (at != gathered_at_ + gathered_ || gathered_ + n > protocol::kMostInAnswer) &&
                !flush())
                return {};
            if (gathered_ == 0) gathered_at_ = at;
            last_ = {room_.get(static_cast<std::size_t>(protocol::kMostInAnswer)) + gathered_,
                     static_cast<std::size_t>(n)};
            return last_;
        }
        if (!flush()) return {};
        if (!mapped_) {
            void* m = mmap(nullptr, made_, PROT_READ | PROT_WRITE, MAP_SHARED, file_.get(), 0);
            if (m == MAP_FAILED) return {};
            mapped_ = static_cast<std::byte*>(m);
        }
        make_present(mapped_ + at, static_cast<std::size_t>(n));
        return {mapped_ + at, static_cast<std::size_t>(n)};
    }

    bool written() override {
        gathered_ += last_.size();
        last_ = {};
        return true;
    }

    // The handover of what was made: bytes of the room go in the answer, a
    // memory file rides on it (the descriptor, or -1). False when there is
    // no memory for them.
    bool hand_over(Handover& h, Descriptor& file) {
        if (h.way != Handover::Way::memory_file) {
            file_.reset();
            unmap();
            return true;
        }
        if (file_) {
            // Nothing of it stays mapped for writing: harvo seals it against any change.
            const bool whole = flush();
            unmap();
            file = std::move(file_);
            return whole && static_cast<bool>(file);
        }
        try {
            h.way = Handover::Way::in_answer;
            h.in_answer.assign(room_.get(made_), room_.get(made_) + made_);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

  private:
    // Writes what the room gathered into the memory file.
    bool flush() {
        const std::byte* from = room_.get(static_cast<std::size_t>(protocol::kMostInAnswer));
        for (std::size_t done = 0; done < gathered_;) {
            const ssize_t k =
                pwrite(file_.get(), from + done, gathered_ - done, static_cast<off_t>(gathered_at_ + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            done += static_cast<std::size_t>(k);
        }
        gathered_ = 0;
        return true;
    }
    void unmap() {
        if (mapped_) munmap(mapped_, made_);
        mapped_ = nullptr;
    }
    Scratch room_;
    std::size_t made_ = 0;
    std::byte* mapped_ = nullptr;  // the memory file's bytes, while pieces are read into them
    Descriptor file_;              // the memory file the values are written into
    std::uint64_t gathered_at_ = 0;
    std::size_t gathered_ = 0;   // bytes the room holds for the file, from gathered_at_ on
    std::span<std::byte> last_;  // the room given last, in the room
};

// The answer to one request, with its memory file when it has one; false
// when the link is gone.
template <class Request, class Read>
bool answer(const Request& request, Message kind, std::uint64_t start, h5::LibraryFailures& failures,
            ValuesRoom& values, const Read& read) {
    // harvo hears which request is read now: should this process end before
    // it answers, that file is the one it ended on, and not those after it.
    if (!send_message(kLink, Message::taken_up, encode(TakenUp{request.number}))) return false;
    limit_address_space(start, request.grant);
    auto last = std::chrono::steady_clock::now();
    bool link_lost = false;
    const h5::Progress progress = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < kProgressEvery) return;
        last = now;
        if (!send_message(kLink, Message::progress, {})) link_lost = true;
    };
    {
        Descriptor file;
        std::vector<std::byte> bytes;
        {
            auto made = read(request, failures, progress, [&values](std::uint64_t n) { return values.make(n); });
            made.request = request.number;
            if (!values.hand_over(made.handover, file)) {
                made.handover = Handover{};
                made.problem = ReadProblem{ReadProblem::Kind::no_memory, ReadProblem::Detail::stored_bytes};
            }
            bytes = encode(made);
        }
        // The answer's chunk table is given back before its encoding is sent:
        // harvo takes that in beside the encoding, not beside both.
        if (link_lost || !send_message(kLink, kind, bytes, file ? file.get() : -1)) return false;
    }
    // What the answer took (its table, its encoding) is given back, and
    // harvo hears so: only the memory file that went with it, and the
    // values room, stay of this file's grant.
    return send_message(kLink, Message::progress, {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return static_cast<int>(Exit::refused);
    // The reader goes when harvo goes, whatever ends it (and harvo may have
    // gone before the reader could ask for that).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(getppid()) != argv[3]) return static_cast<int>(Exit::parent_gone);
    // A harvo of another build hears this one's version, and serves itself no further.
    if (std::to_string(protocol::kVersion) != argv[1]) {
        (void)send_message(kLink, Message::hello, encode(Hello{}));
        return static_cast<int>(Exit::refused);
    }
    if (const std::string memory = argv[2]; memory != "none")
        limit_whole_address_space(std::strtoull(memory.c_str(), nullptr, 10));
    // No filter of a file's choosing is loaded into this process: harvo
    // undoes the filters of the counts itself, and refuses the others.
    unsetenv("HDF5_PLUGIN_PATH");
    unsetenv("HDF5_PLUGIN_PRELOAD");
    if (!h5::open_library() || H5PLset_loading_state(0) < 0) return static_cast<int>(Exit::no_library);
    // What an answer took is free again once it is sent, without a walk of
    // the heap for every file: blocks of a quarter of a megabyte and more (a
    // chunk table, its encoding, a values room) are mapped apart and given
    // back to the system when freed, so that the heap keeps for the next
    // file no more than the smaller blocks that the library's work takes
    // (which are part of the room of that work, nexus/reader_protocol.h);
    // they are made again from the heap, not from fresh pages, and the top
    // of the heap is given back past 4 MiB.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    // The library prints nothing; its failures are noted (read_run says what they tell).
    h5::LibraryFailures failures;
    failures.listen();
    ValuesRoom values;
#if defined(__SANITIZE_ADDRESS__)
    const std::uint64_t start = 0;
#else
    const std::uint64_t start = address_space_now();
#endif
    if (!send_message(kLink, Message::hello, encode(Hello{}))) return static_cast<int>(Exit::done);

    for (;;) {
        LinkMessage in = receive_message(kLink);
        if (in.status == LinkMessage::Status::closed) return static_cast<int>(Exit::done);
        if (in.status != LinkMessage::Status::ok) return static_cast<int>(Exit::refused);
        try {
            bool sent = false;
            if (in.kind == Message::run_request) {
                const std::optional<RunRequest> request = decode<RunRequest>(in.bytes);
                if (!request) return static_cast<int>(Exit::refused);
                sent = answer(*request, Message::run_answer, start, failures, values, read_run);
            } else if (in.kind == Message::table_request) {
                const std::optional<TableRequest> request = decode<TableRequest>(in.bytes);
                if (!request) return static_cast<int>(Exit::refused);
                sent = answer(*request, Message::table_answer, start, failures, values, read_table);
            } else {
                return static_cast<int>(Exit::refused);
            }
            if (!sent) return static_cast<int>(Exit::done);
        } catch (const std::bad_alloc&) {
            // No room even to say what was read: the answer is lost, and harvo hears how the reader ended.
            return static_cast<int>(Exit::no_memory);
        }
    }
}
