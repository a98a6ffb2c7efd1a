// A reader process that misbehaves on purpose, for tests of what harvo does
// with whatever a reader may send. It is started as harvo starts its reader
// (nexus/reader_protocol.h) and says when it takes up each request, as the
// reader does, unless its script says otherwise; HARVO_READER_SCRIPT in its
// environment says what it does:
//   wrong-version    says hello with another protocol version
//   killed-as-it-starts  is killed before its hello
//   mute             never says hello, and works (burns CPU) meanwhile
//   burn             says hello, then works on the request without a sign of life
//   sleep            says hello, then neither works nor answers
//   stall            says hello, then waits 3 s without working (as on a stalled
//                    disk) before each answer, a run of no counts
//   crash            says hello, then dies of a segmentation fault on the request
//   no-memory        says hello, then ends as a reader without memory does
//   huge-length      answers with a length beyond any message
//   announced        announces 512 MiB of answer, sends 16 bytes and ends
//   garbage          answers with bytes that do not decode
//   out-of-turn      answers a run request with a table answer
//   inline-short     hands over values in the answer, shorter than it says
//   dims             hands over counts of other extents than the record's
//   stray-file       sends a memory file it does not announce
//   unsealable       hands over values in a memory file made without sealing
//   writable         hands over values in a memory file it keeps mapped for writing
//   short-file       hands over values in a memory file shorter than it says
//   good             hands over values in a memory file, as a reader does; asked
//                    again, tries to cut that file short, and says in the answer's
//                    problem text whether it could ("cut" or "sealed")
//   beyond-grant     hands over counts whose storage declares 4 GiB, in a memory
//                    file announced as that long (of 80000 bytes)
//   table-lie        answers with a chunk table that claims 2^40 entries in a
//                    message of 1 MiB
//   huge-message     announces an answer of 1 GiB and sends its bytes
//   descriptors      says in the answer's problem text which descriptors it holds
//   crash-named      answers each request with the file's name as the problem
//                    text, and dies of a segmentation fault on a file whose name
//                    holds "crash"
//   two-then-end     answers two requests as crash-named does, then ends as the
//                    third comes, before it takes it up (as a reader ended from
//                    outside would), saying "ended" in its log
//   none-then-one    the first reader ends as its second request comes,
//                    having taken none up; each later one answers its first
//                    request as crash-named does and ends after the sign of
//                    life after it, reading no more
//   twice            answers as crash-named does, each answer twice
//   other-request    answers each request as crash-named does, naming the next
//   untaken          answers as crash-named does, without taking the request up
//   taken-ahead      takes up each request under the number of the next
//   other-record     answers with the record of another file
//   need-more        holds the counts back, saying that a grant of 4 MiB would
//                    do, unless granted that; then hands them over as good does
//   need-ever-more   holds the counts back, saying each time that 4 MiB more
//                    than it was granted would do
//   huge-then-described  the first reader answers as huge-message does; each
//                    later one holds the counts back as need-more does
// With these three each reader notes in HARVO_READER_LOG the grant of each
// request it is given ("asked N", N the grant's values).
// The scripts that follow read each run file as harvo's reader does, with the
// library, and do one thing wrong (the "first reader" is the first that
// HARVO_READER_LOG counts):
//   read-twice       the first reader sends its second answer twice
//   read-swapped     the first reader takes up its third request before it
//                    answers its second, and answers the third first
//   read-end-after-answer  every reader ends after its first answer and the
//                    sign of life after it
//   read-killed-at-first-start  the first reader is killed before its hello
//   read-killed-at-restart      the second reader is killed before its hello
//   read-killed-at-every-restart  every reader after the first is killed
//                    before its hello
//   read-killed-while-reading   the first reader is killed (SIGKILL, as the
//                    system's out-of-memory killer ends a process) once it
//                    has taken up its third request
// With HARVO_READER_LOG set, each reader started appends a line to that file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "nexus/h5_handles.h"
#include "nexus/reader_link.h"
#include "nexus/reader_protocol.h"
#include "nexus/wire.h"
#include "reader/run_file.h"

namespace {

using namespace harvo;
using protocol::Message;

constexpr int kLink = protocol::kLinkDescriptor;

// Burns CPU for ever.
[[noreturn]] void work() {
    volatile std::uint64_t x = 0;
    for (;;) x = x + 1;
}

// A run of 20000 counts of 4 bytes (1 x 1 x 20000): too many to travel in the answer.
RunAnswer counts_answer() {
    RunAnswer a;
    a.record.nz = 20000;
    a.record.nx = 1;
    a.record.nframes = 1;
    StoredValues& s = a.counts.emplace();
    s.dims = {1, 1, 20000};
    s.type = {NumberType::Kind::signed_integer, 4, false};
    s.file_size = 1 << 20;
    a.handover = {.way = Handover::Way::memory_file, .bytes = 80000, .need = 0, .in_answer = {}};
    return a;
}

// The descriptors the process holds, blank-separated, in order.
std::string descriptors() {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.push_back(std::stoi(entry.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    std::string text;
    // The listing's own descriptor is not one the process was given.
    for (const int fd : fds)
        if (fcntl(fd, F_GETFD) >= 0) text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

// A memory file of n bytes holding the counts 0, 1, 2, ...; kept mapped for writing when asked.
int counts_file(unsigned flags, std::size_t n, bool keep_mapped = false) {
    const int fd = memfd_create("scripted-values", MFD_CLOEXEC | flags);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(n)) != 0) std::exit(9);
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) std::exit(9);
    auto* counts = static_cast<std::int32_t*>(m);
    for (std::size_t i = 0; i < n / sizeof(std::int32_t); ++i) counts[i] = static_cast<std::int32_t>(i);
    if (!keep_mapped) munmap(m, n);
    return fd;
}

// The request being answered: its number and the file it names.
RunRequest asked;

// An answer to the request being answered, and the sign of life that follows it.
void answer(RunAnswer a, int fd = -1, Message kind = Message::run_answer) {
    a.request = asked.number;
    a.record.filename = asked.file;
    if (!send_message(kLink, kind, encode(a), fd) || !send_message(kLink, Message::progress, {})) std::exit(0);
}

// Says that it reads the request of this number now.
void take_up(std::uint64_t number) {
    if (!send_message(kLink, Message::taken_up, encode(TakenUp{number}))) std::exit(0);
}

// The counts of counts_answer held back: a grant of `need` would fetch them.
RunAnswer held_back_answer(std::uint64_t need) {
    RunAnswer a = counts_answer();
    a.handover = {.way = Handover::Way::held_back, .bytes = 80000, .need = need, .in_answer = {}};
    return a;
}

// An answer made by reading the file as harvo's reader does: its values in the
// answer when few, else in a memory file.
struct Made {
    std::vector<std::byte> bytes;
    int fd = -1;
};

Made read_as_the_reader(const RunRequest& request, h5::LibraryFailures& failures) {
    std::vector<std::byte> room;
    std::optional<h5::ValuesInPlace> in_place;
    RunAnswer a = read_run(
        request, failures, [] {},
        [&](std::uint64_t n) {
            room.resize(n);
            return &in_place.emplace(room);
        });
    a.request = request.number;
    Made made;
    if (a.handover.way == Handover::Way::memory_file && room.size() <= protocol::kMostInAnswer) {
        a.handover.way = Handover::Way::in_answer;
        a.handover.in_answer = room;
    } else if (a.handover.way == Handover::Way::memory_file) {
        made.fd = memfd_create("scripted-values", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (made.fd < 0 || write(made.fd, room.data(), room.size()) != static_cast<ssize_t>(room.size())) std::exit(9);
    }
    made.bytes = encode(a);
    return made;
}

void send_made(const Made& made) {
    if (!send_message(kLink, Message::run_answer, made.bytes, made.fd) || !send_message(kLink, Message::progress, {}))
        std::exit(0);
}

// Serves as harvo's reader does, reading each file with the library, but for
// the one thing its script does wrong; `first`: the first reader started.
int serve_reading(const std::string& script, bool first) {
    if (!h5::open_library()) return static_cast<int>(protocol::Exit::no_library);
    h5::LibraryFailures failures;
    failures.listen();
    std::optional<Made> held;  // an answer held back
    for (int taken = 1;; ++taken) {
        LinkMessage in = receive_message(kLink);
        if (in.status != LinkMessage::Status::ok) return 0;
        const std::optional<RunRequest> request = decode<RunRequest>(in.bytes);
        if (!request) return 9;
        take_up(request->number);
        if (script == "read-killed-while-reading" && first && taken == 3) raise(SIGKILL);
        const Made made = read_as_the_reader(*request, failures);
        if (script == "read-swapped" && first && taken == 2) {
            held = made;
            continue;
        }
        send_made(made);
        if (held) send_made(*held);
        held.reset();
        if (script == "read-twice" && first && taken == 2) send_made(made);
        if (script == "read-end-after-answer") return 0;
    }
}

// How many readers were started before this one, as HARVO_READER_LOG counts them.
int started_before() {
    const char* log = std::getenv("HARVO_READER_LOG");
    std::FILE* f = log ? std::fopen(log, "r") : nullptr;
    if (!f) return 0;
    int n = 0;
    for (char line[64]; std::fgets(line, sizeof line, f);) n += std::strcmp(line, "started\n") == 0;
    std::fclose(f);
    return n;
}

// The raw bytes of a message: its kind, the length it announces and these bytes.
void raw_message(Message kind, std::uint64_t length, const std::vector<std::byte>& bytes) {
    std::vector<std::byte> out(1 + sizeof length);
    out[0] = static_cast<std::byte>(kind);
    std::memcpy(out.data() + 1, &length, sizeof length);
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (write(kLink, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(0);
}

// A line in the file HARVO_READER_LOG names, when it names one.
void note(const std::string& what) {
    const char* log = std::getenv("HARVO_READER_LOG");
    std::FILE* f = log ? std::fopen(log, "a") : nullptr;
    if (!f) return;
    std::fputs(what.c_str(), f);
    std::fputc('\n', f);
    std::fclose(f);
}

}  // namespace

int main() {
    const char* given = std::getenv("HARVO_READER_SCRIPT");
    const std::string script = given ? given : "";
    const int before = started_before();
    note("started");
    int answered = 0;
    int received = 0;
    if (script == "mute") work();
    if (script == "killed-as-it-starts" || (script == "read-killed-at-first-start" && before == 0) ||
        (script == "read-killed-at-restart" && before == 1) ||
        (script == "read-killed-at-every-restart" && before >= 1))
        raise(SIGKILL);
    Hello hello;
    if (script == "wrong-version") hello.version = protocol::kVersion + 1;
    if (!send_message(kLink, Message::hello, encode(hello))) return 0;
    if (script.starts_with("read")) return serve_reading(script, before == 0);
    int kept = -1;
    for (;;) {
        LinkMessage in = receive_message(kLink);
        if (in.status != LinkMessage::Status::ok) return 0;
        if (const std::optional<RunRequest> run = decode<RunRequest>(in.bytes); in.kind == Message::run_request && run)
            asked = *run;
        else if (const std::optional<TableRequest> table = decode<TableRequest>(in.bytes); table)
            asked = RunRequest{table->file, false, table->grant, table->number};
        const bool grants_noted =
            script == "need-more" || script == "need-ever-more" || script == "huge-then-described";
        if (grants_noted) note("asked " + std::to_string(asked.grant.values));
        if (script == "two-then-end" && answered == 2) {
            // Its end of the link is closed before it says so: harvo finds it gone from then on.
            close(kLink);
            note("ended");
            return 0;
        }
        if (script == "none-then-one" && before == 0) {
            if (++received == 2) return 0;
            continue;
        }
        if (script == "taken-ahead")
            take_up(asked.number + 1);
        else if (script != "untaken")
            take_up(asked.number);
        if (script == "burn") work();
        if (script == "sleep") {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (script == "stall") {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            answer(RunAnswer{});
            continue;
        }
        if (script == "crash") raise(SIGSEGV);
        if (script == "no-memory") return static_cast<int>(protocol::Exit::no_memory);
        if (script == "huge-length") {
            raw_message(Message::run_answer, std::uint64_t{1} << 40, {});
        } else if (script == "announced") {
            raw_message(Message::run_answer, std::uint64_t{512} << 20, std::vector<std::byte>(16));
            return 0;
        } else if (script == "garbage") {
            raw_message(Message::run_answer, 5, std::vector<std::byte>(5, std::byte{0x7f}));
            raw_message(Message::progress, 0, {});
        } else if (script == "out-of-turn") {
            if (!send_message(kLink, Message::table_answer, encode(TableAnswer{}))) return 0;
            if (!send_message(kLink, Message::progress, {})) return 0;
        } else if (script == "inline-short") {
            RunAnswer a = counts_answer();
            a.record.nz = 4;
            a.counts->dims = {1, 1, 4};
            a.handover = {
                .way = Handover::Way::in_answer, .bytes = 16, .need = 0, .in_answer = std::vector<std::byte>(12)};
            answer(a);
        } else if (script == "dims") {
            RunAnswer a = counts_answer();
            a.record.nz = 19999;
            answer(a, counts_file(MFD_ALLOW_SEALING, 80000));
        } else if (script == "stray-file") {
            RunAnswer a;
            answer(a, counts_file(MFD_ALLOW_SEALING, 4096));
        } else if (script == "unsealable") {
            answer(counts_answer(), counts_file(0, 80000));
        } else if (script == "writable") {
            answer(counts_answer(), counts_file(MFD_ALLOW_SEALING, 80000, true));
        } else if (script == "short-file") {
            answer(counts_answer(), counts_file(MFD_ALLOW_SEALING, 40000));
        } else if (script == "good") {
            if (kept < 0) {
                kept = counts_file(MFD_ALLOW_SEALING, 80000);
                answer(counts_answer(), kept);
            } else {
                RunAnswer a;
                a.problem =
                    ReadProblem{ReadProblem::Kind::unreadable}.naming(ftruncate(kept, 0) == 0 ? "cut" : "sealed");
                answer(a);
            }
        } else if (script == "beyond-grant") {
            RunAnswer a = counts_answer();
            a.record.nz = 1 << 30;
            a.counts->dims = {1, 1, std::uint64_t{1} << 30};
            a.handover.bytes = std::uint64_t{4} << 30;
            answer(a, counts_file(MFD_ALLOW_SEALING, 80000));
        } else if (script == "table-lie") {
            // A whole answer, then a table's count far beyond the bytes that follow it.
            RunAnswer a = counts_answer();
            a.counts->layout = StoredValues::Layout::chunked;
            a.counts->chunk_dims = {1, 1, 1};
            a.counts->chunks = {ChunkEntry{.address = 8, .size = 4}};
            a.handover = {};
            std::vector<std::byte> bytes = encode(a);
            WireWriter list;
            list(std::vector<ChunkEntry>{ChunkEntry{.address = 8, .size = 4}});
            const std::vector<std::byte>& one = list.bytes();
            // The table's count is the 8 bytes before its one entry.
            const auto at = std::search(bytes.begin(), bytes.end(), one.begin(), one.end());
            if (at == bytes.end()) return 9;
            const std::uint64_t claimed = std::uint64_t{1} << 40;
            std::memcpy(&*at, &claimed, sizeof claimed);
            bytes.resize(std::max<std::size_t>(bytes.size(), std::size_t{1} << 20));
            raw_message(Message::run_answer, bytes.size(), bytes);
            raw_message(Message::progress, 0, {});
        } else if (script == "need-more" || (script == "huge-then-described" && before >= 1)) {
            constexpr std::uint64_t need = std::uint64_t{4} << 20;
            if (asked.grant.values < need)
                answer(held_back_answer(need));
            else
                answer(counts_answer(), counts_file(MFD_ALLOW_SEALING, 80000));
        } else if (script == "need-ever-more") {
            answer(held_back_answer(asked.grant.values + (std::uint64_t{4} << 20)));
        } else if (script == "huge-message" || script == "huge-then-described") {
            raw_message(Message::run_answer, protocol::kMostMessageBytes, std::vector<std::byte>(1 << 20));
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (script == "two-then-end") {
            RunAnswer a;
            a.problem = ReadProblem{ReadProblem::Kind::unreadable}.naming(asked.file);
            answer(a);
            ++answered;
        } else if (script == "crash-named" || script == "twice" || script == "untaken" || script == "taken-ahead" ||
                   script == "none-then-one") {
            if (asked.file.find("crash") != std::string::npos) raise(SIGSEGV);
            RunAnswer a;
            a.problem = ReadProblem{ReadProblem::Kind::unreadable}.naming(asked.file);
            answer(a);
            if (script == "twice") answer(a);
            if (script == "none-then-one") return 0;
        } else if (script == "other-request") {
            ++asked.number;
            answer(RunAnswer{});
        } else if (script == "other-record") {
            asked.file += ".other";
            answer(RunAnswer{});
        } else if (script == "descriptors") {
            RunAnswer a;
            a.problem = ReadProblem{ReadProblem::Kind::unreadable}.naming(descriptors());
            answer(a);
        } else {
            return static_cast<int>(protocol::Exit::refused);
        }
    }
}
