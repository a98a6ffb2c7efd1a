#include "nexus/reader.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "core/ftext.h"
#include "core/string_tools.h"
#include "core/words.h"

namespace harvo {

ValueNames counts_names(const std::string& run) {
    return {"read_nexus_zeb", "the counts of " + run, "read_nexus_zeb: error reading counts."};
}

std::uint64_t FetchedRun::counts_bytes() const { return has_counts_ ? counts_.values() * sizeof(std::int32_t) : 0; }

namespace {

void name_the_run(NexusRun& nxs, const std::string& name) {
    nxs.filename = name;
    nxs.filcod = get_filename(name);
    if (const int dot = index(nxs.filcod, ".", true); dot > 0) nxs.filcod.resize(static_cast<std::size_t>(dot - 1));
}

ReadRequest run_request(const ReaderProcess& reader, std::string_view filename, bool raw,
                        std::optional<MemoryBudget> memory) {
    return {ReadRequest::Kind::run, std::string(filename), raw, {}, memory.value_or(reader.settings().memory).bytes()};
}

}  // namespace

void fetch_nexus_ahead(ReaderProcess& reader, std::string_view filename, bool raw, std::optional<MemoryBudget> memory) {
    std::error_code ec;
    const std::filesystem::path file(filename);
    if (!std::filesystem::is_regular_file(file, ec)) return;
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    if (!ec) reader.ask_ahead(run_request(reader, filename, raw, memory), bytes);
}

FetchedRun fetch_nexus(ReaderProcess& reader, std::string_view filename, bool raw, std::optional<MemoryBudget> memory) {
    FetchedRun f;
    f.file_ = std::string(filename);
    f.memory_ = memory.value_or(reader.settings().memory).bytes();
    NexusRun& nxs = f.run_;
    initialize_nexus(nxs);
    const std::string& name = f.file_;
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) {
        f.early_ = Failure{"read_nexus: file " + trim(name) + " not found"};
        return f;
    }
    ReaderProcess::Reply reply = reader.ask(run_request(reader, name, raw, memory));
    if (reply.answer) {
        ReadAnswer& a = *reply.answer;
        nxs = std::move(a.run);
        if (!a.failure.empty()) (a.failure_after_counts ? f.late_ : f.early_) = Failure{a.failure, a.failure_memory};
        f.has_counts_ = a.has_values;
        f.held_back_ = a.values_held_back;
        f.counts_ = std::move(a.values);
    } else {
        f.early_ = Failure{"read_nexus: the file " + trim(name) + " cannot be read: " + reply.failure.message + ".",
                           reply.failure.memory};
    }
    name_the_run(nxs, name);
    nxs.source = "zeb";
    nxs.npix = nxs.nz * nxs.nx;
    return f;
}

std::uint64_t FetchedRun::stored_bytes() const {
    if (!held_back_) return counts_.bytes.size();
    // What the reader held back would take as much.
    std::uint64_t stored = counts_.layout == StoredValues::Layout::whole ? counts_.values() * counts_.type.size : 0;
    for (const ChunkEntry& c : counts_.chunks) stored += c.size;
    return stored;
}

Outcome FetchedRun::check_counts(const ValueNames& names) const {
    if (!held_back_) return check_stored(counts_, sizeof(std::int32_t), memory_, names);
    // The reader held back bytes beyond the memory allowed.
    return names.beyond_memory(std::max(stored_bytes(), counts_bytes()), memory_);
}

Result<NexusRun> FetchedRun::decode(ThreadCount threads, const std::function<void()>& beside) {
    bool beside_done = false;
    const auto run_beside = [&] {
        if (beside && !beside_done) beside();
        beside_done = true;
    };
    if (early_) {
        run_beside();
        return *early_;
    }
    if (has_counts_) {
        const ValueNames names = counts_names(trim(file_));
        Outcome decoded = check_counts(names);
        if (decoded) {
            try {
                // The decoding fills every count, so they are not cleared first.
                run_.counts.allocate_for_overwrite(run_.nz, run_.nx, run_.nframes);
                beside_done = true;
                decoded = decode_counts(counts_, run_.counts.span(), threads, names, beside);
            } catch (const std::bad_alloc&) {
                decoded = names.no_memory("no memory for the counts");
            }
        }
        run_beside();
        counts_ = StoredValues{};
        has_counts_ = false;
        if (!decoded) {
            early_ = decoded.failure();
            return *early_;
        }
    } else {
        run_beside();
    }
    if (late_) return *late_;
    return std::move(run_);
}

std::string set_data_ordering(std::string_view text) {
    std::string ordering = index(text, "top") > 0 ? "top" : "bottom";
    ordering += index(text, "left") > 0 ? "left" : "right";
    ordering += index(text, "row") > 0 ? "row" : "col";
    return ordering + "major";
}

void read_nexus(ReaderProcess& reader, std::string_view filename, NexusRun& nxs, std::optional<std::string_view> source,
                bool raw, const NexusReadOptions& options) {
    nxs = NexusRun{};
    initialize_nexus(nxs);
    clear_nexus_error();
    const std::string src(source ? trim(*source) : std::string("zeb"));
    const std::string name(filename);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return set_nexus_error("read_nexus: file " + trim(name) + " not found");
    if (src != "zeb") {
        name_the_run(nxs, name);
        return set_nexus_error("read_nexus: unknown source");
    }
    FetchedRun fetched = fetch_nexus(reader, name, raw, options.memory);
    if (reader.wants_more())
        for (const std::string& file : options.next) fetch_nexus_ahead(reader, file, raw, options.memory);
    Result<NexusRun> run = fetched.decode(options.threads);
    if (run) {
        nxs = std::move(*run);
        return;
    }
    // What the record received before the failure stays in it.
    nxs = fetched.record();
    set_nexus_error(run.failure().message);
}

}  // namespace harvo
