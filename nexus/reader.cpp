#include "nexus/reader.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "core/ftext.h"
#include "core/memory_sizes.h"
#include "core/string_tools.h"
#include "core/words.h"
#include "nexus/chunk_checks.h"
#include "nexus/read_messages.h"
#include "nexus/values_decoder.h"

namespace harvo {

namespace {

void name_the_run(NexusRun& nxs, const std::string& name) {
    nxs.filename = name;
    nxs.filcod = get_filename(name);
    if (const int dot = index(nxs.filcod, ".", true); dot > 0) nxs.filcod.resize(static_cast<std::size_t>(dot - 1));
}

RunRequest run_request(std::string_view filename, bool raw) { return {reader_path(filename), raw, {}}; }

}  // namespace

std::uint64_t FetchedRun::counts_bytes() const { return saturated_product(values_, sizeof(std::int32_t)); }

std::uint64_t FetchedRun::stored_bytes() const { return counts_ ? counts_->stored_bytes() : 0; }

double FetchedRun::decoded_bytes() const {
    return memory_size::decoded(static_cast<double>(values_), static_cast<double>(holding_.per_count));
}

bool fetch_nexus_ahead(ReaderProcess& reader, std::string_view filename, bool raw) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(filename), ec)) return false;
    return reader.ask_ahead(run_request(filename, raw));
}

FetchedRun fetch_nexus(ReaderProcess& reader, std::string_view filename, bool raw, const CountsHolding& holding) {
    FetchedRun f;
    f.file_ = std::string(filename);
    f.holding_ = holding;
    NexusRun& nxs = f.run_;
    initialize_nexus(nxs);
    const std::string& name = f.file_;
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) {
        f.early_ = ReadProblem{ReadProblem::Kind::file_missing};
        return f;
    }
    Answered<RunAnswer> answered = reader.ask(run_request(name, raw));
    RunAnswer& a = answered.answer;
    f.held_ = std::move(answered.held);
    nxs = std::move(a.record);
    // The counts as described, whether they can be held or not.
    f.values_ = a.counts ? a.counts->values() : 0;
    // A problem after the counts were described waits for their decoding;
    // memory wanting to take them in comes first, with what the file needs.
    f.unserved_ = a.problem && a.problem == reader.unavailable();
    f.apart_ = ReaderGrants::apart_need(reader.grants().ledger());
    if (a.problem && a.problem->of_memory()) {
        if (a.counts) f.note_need(*a.counts);
        a.counts.reset();
    }
    if (a.problem) (a.counts ? f.late_ : f.early_) = std::move(a.problem);
    f.held_back_ = a.handover.way == Handover::Way::held_back;
    f.counts_ = std::move(a.counts);
    name_the_run(nxs, name);
    nxs.source = "zeb";
    nxs.npix = nxs.nz * nxs.nx;
    return f;
}

void FetchedRun::note_need(const StoredValues& s) {
    table_ = static_cast<double>(protocol::table_bytes(s));
    need_ = ReaderGrants::taking_need(s, decoded_bytes()) + apart_;
}

void LikeRuns::widen(const LikeRuns& other) {
    if (!other.known) return;
    table = std::max(table, other.table);
    made = std::max(made, other.made);
    apart = std::max(apart, other.apart);
    known = true;
}

double LikeRuns::need(std::uint64_t file_bytes) const {
    return known ? ReaderGrants::taking_need(static_cast<double>(file_bytes), table, made) + apart : 0.0;
}

Failure FetchedRun::worded(const ReadProblem& problem) const { return run_failure(problem, trim(file_)); }

Problem FetchedRun::check_holding() {
    const StoredValues& s = *counts_;
    // The storage first: counts never written are so at any size (a table
    // held back is not known yet).
    if (!held_back_ || !s.chunks.empty() || s.layout == StoredValues::Layout::whole)
        if (Problem p = check_described(s)) return p;
    // What taking the file in needs, from the file alone: the same whatever
    // the ledger held when it was read, and whether it was fetched or not.
    const double made = decoded_bytes();
    note_need(s);
    const std::optional<std::uint64_t> bytes = whole_bytes(made);
    const bool fits = !held_back_ && bytes && held_.resize(held_.bytes() + *bytes);
    if (!fits)
        return ReadProblem{ReadProblem::Kind::beyond_memory}.figures(whole_bytes(need_).value_or(~std::uint64_t{0}));
    made_ = *bytes;
    return std::nullopt;
}

Result<NexusRun> FetchedRun::decode(ThreadCount threads, const std::function<void()>& meanwhile) {
    bool meanwhile_done = false;
    const auto run_meanwhile = [&] {
        if (meanwhile && !meanwhile_done) meanwhile();
        meanwhile_done = true;
    };
    if (early_) {
        run_meanwhile();
        held_.release();
        if (early_->of_memory() && need_ == 0.0) need_ = static_cast<double>(early_->figure);
        return worded(*early_);
    }
    if (counts_) {
        Problem decoded = check_holding();
        if (!decoded) {
            try {
                // The decoding fills every count, so they are not cleared first.
                run_.counts.allocate_for_overwrite(run_.nz, run_.nx, run_.nframes);
                meanwhile_done = true;
                decoded = decode_counts(*counts_, run_.counts.span(), threads, meanwhile);
            } catch (const std::bad_alloc&) {
                decoded = ReadProblem{ReadProblem::Kind::no_memory, ReadProblem::Detail::counts};
            }
        }
        run_meanwhile();
        counts_.reset();
        if (decoded) {
            held_.release();
            early_ = std::move(decoded);
            return worded(*early_);
        }
        // The stored bytes and the table are given back; the counts and what
        // the run makes of them stay booked while the run holds them.
        (void)held_.resize(std::min(held_.bytes(), made_));
    } else {
        run_meanwhile();
        held_.release();
    }
    if (late_) {
        held_.release();
        return worded(*late_);
    }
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
    if (!std::filesystem::exists(name, ec))
        return set_nexus_error(run_failure({ReadProblem::Kind::file_missing}, trim(name)).message);
    if (src != "zeb") {
        name_the_run(nxs, name);
        return set_nexus_error("read_nexus: unknown source");
    }
    FetchedRun fetched = fetch_nexus(reader, name, raw, options.holding);
    if (reader.wants_more())
        for (const std::string& file : options.next) fetch_nexus_ahead(reader, file, raw);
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
