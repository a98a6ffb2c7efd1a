#include "nexus/reader.h"

#include <filesystem>
#include <limits>
#include <new>
#include <system_error>

#include "core/ftext.h"
#include "core/words.h"
#include "core/string_tools.h"
#include "nexus/chunked_read.h"
#include "nexus/h5_handles.h"
#include "nexus/run_record.h"
#include "nexus/scan_description.h"

namespace harvo {

namespace {

// Widths of the reader's text buffers.
constexpr std::size_t kNameWidth = 20;
constexpr std::size_t kTextWidth = 80;
constexpr std::size_t kOrderingWidth = 30;

void fail(const std::string& message) { set_nexus_error(message); }

template <class T>
std::optional<T> read_value(const h5::File& file, const std::string& path) {
    const h5::Dataset ds = h5::Dataset::open(file, path);
    if (!ds) return std::nullopt;
    return ds.read_scalar<T>();
}

// An optional text item: empty when absent or not a single fixed-length
// string that fits its buffer.
std::string read_text(const h5::File& file, const std::string& path, std::size_t width) {
    const h5::Dataset ds = h5::Dataset::open(file, path);
    if (!ds) return {};
    const auto buffer = ds.read_fixed_string(width);
    return buffer ? nexus_detail::text_before_nul(*buffer) : std::string();
}

h5::Dataset open_first(const h5::File& file, const std::string& path, const std::string& fallback) {
    h5::Dataset ds = h5::Dataset::open(file, path);
    if (!ds) ds = h5::Dataset::open(file, fallback);
    return ds;
}

// Finds the instrument group and name; false when there is none.
bool read_instrument(const h5::File& file, NexusRun& nxs, std::string& grp) {
    // A name that exists but does not open is as unreadable as one that does not read.
    if (h5::Dataset ds = h5::Dataset::open(file, "entry0/instrument/name");
        ds || h5::Dataset::exists(file, "entry0/instrument/name")) {
        grp = "entry0/instrument";
        const auto buffer = ds.read_fixed_string(kNameWidth);
        if (!ds.close() || !buffer) return false;
        nxs.instrument_name = l_case(nexus_detail::text_before_nul(*buffer));
        return true;
    }
    // Only the existence of these two names counts, whatever they hold.
    if (h5::Dataset::exists(file, "entry0/BRIMFL/name")) {
        nxs.instrument_name = "brimfel";
        grp = "entry0/BRIMFL";
        return true;
    }
    if (h5::Dataset::exists(file, "entry0/K12/name")) {
        nxs.instrument_name = "k12";
        grp = "entry0/K12";
        return true;
    }
    return false;
}

void read_metadata(const h5::File& file, NexusRun& nxs) {
    if (auto v = read_value<std::int32_t>(file, "entry0/run_number")) nxs.numor = *v;
    if (auto v = read_value<float>(file, "entry0/wavelength")) nxs.wavelength = *v;
    nxs.user = read_text(file, "entry0/user/name", kTextWidth);
    nxs.local_contact = read_text(file, "entry0/user/namelocalcontact", kTextWidth);
    nxs.end_time = read_text(file, "entry0/end_time", kTextWidth);
    nxs.experiment_id = read_text(file, "entry0/experiment_identifier", kTextWidth);
    if (auto v = read_value<float>(file, "entry0/sample/setp_temperature")) nxs.set_temp = *v;
    if (auto v = read_value<float>(file, "entry0/sample/reg_temperature")) nxs.reg_temp = *v;
    if (auto v = read_value<float>(file, "entry0/sample/temperature")) nxs.temperature = *v;
    if (auto v = read_value<float>(file, "entry0/sample/field")) nxs.mag_field = *v;
}

void read_settings(const h5::File& file, const std::string& grp, NexusRun& nxs) {
    if (auto mode = read_value<std::int32_t>(file, grp + "/SingleCrystalSettings/mode")) {
        switch (*mode) {
            case 0:
                nxs.geometry = "NB";
                break;
            case 1:
                nxs.geometry = "4C";
                break;
            case 2:
                nxs.geometry = "MT";
                break;
            default:
                nxs.geometry = "??";
                break;
        }
    }

    // An ordering that exists but cannot be read is as unknown as a missing one.
    nxs.data_ordering = "unknown";
    if (const h5::Dataset ds = open_first(file, grp + "/Detector/data_ordering", grp + "/Det1/data_ordering")) {
        if (const auto buffer = ds.read_fixed_string(kOrderingWidth))
            nxs.data_ordering = set_data_ordering(l_case(*buffer));
    }

    if (const h5::Dataset ds = open_first(file, grp + "/SingleCrystalSettings/actual_reflection",
                                          grp + "/SingleCrystalSettings/reflection")) {
        if (const auto hkl = ds.read_count<float>(3))
            for (int i = 1; i <= 3; ++i) nxs.hkl(i) = (*hkl)[static_cast<std::size_t>(i - 1)];
    }

    if (const h5::Dataset ds = h5::Dataset::open(file, grp + "/SingleCrystalSettings/orientation_matrix")) {
        if (const auto m = ds.read_count<float>(9)) {
            for (int i = 1; i <= 3; ++i)
                for (int j = 1; j <= 3; ++j) nxs.ub(i, j) = (*m)[static_cast<std::size_t>((i - 1) * 3 + j - 1)];
            nxs.is_ub = true;
        }
    }
}

}  // namespace

struct DeferredCounts::State {
    h5::StoredValues stored;
    std::vector<h5::RawChunk> chunks;
    std::string run;
};

struct DeferredCountsAccess {
    static void hold(DeferredCounts& d, const h5::StoredValues& stored, std::vector<h5::RawChunk> chunks,
                     const std::string& run) {
        d.state_ = std::make_unique<DeferredCounts::State>(DeferredCounts::State{stored, std::move(chunks), run});
    }
    static void drop(DeferredCounts& d) { d.state_.reset(); }
};

namespace {

// The message for counts that cannot be read, naming the run.
std::string counts_message(const h5::ReadProblem& p, const std::string& run) {
    const std::string counts = "read_nexus_zeb: the counts of " + run;
    switch (p.fault) {
        case h5::ReadFault::outside:
            return counts + " are stored outside the file (" + p.detail + ").";
        case h5::ReadFault::never_written:
            return counts + " were never written (" + p.detail + ").";
        case h5::ReadFault::chunk_table:
            return "read_nexus_zeb: the chunk table of the counts of " + run + " is damaged: " + p.detail + ".";
        case h5::ReadFault::chunk_stream:
            return counts + " cannot be read: " + p.detail + ".";
        case h5::ReadFault::beyond_chunks:
            return counts + " declare " + std::to_string(p.declared) +
                   " bytes, more than their stored chunks can hold (" + std::to_string(p.limit) + " bytes).";
        case h5::ReadFault::beyond_memory:
            return counts + " declare " + std::to_string(p.declared) +
                   " bytes, more than the memory of this machine (" + std::to_string(p.limit) + " bytes).";
        default:
            return "read_nexus_zeb: error reading counts.";
    }
}

std::string damaged_message(const std::string& run, const std::string& path) {
    return "read_nexus_zeb: the file " + run + " is damaged (" + path + " cannot be read).";
}

// The counts (nz, nx, nframes) from the dataset [nframes][nx][nz]; the
// message when they cannot be read.
std::optional<std::string> read_counts(const h5::Dataset& ds, NexusRun& nxs, const std::string& run,
                                       const NexusReadOptions& options) {
    const std::string unreadable = "read_nexus_zeb: error reading counts.";
    const auto dims = ds.extents();
    if (!dims || dims->size() != 3) return unreadable;
    constexpr hsize_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const hsize_t nframes = (*dims)[0], nx = (*dims)[1], nz = (*dims)[2];
    // npix = nz * nx is a 32-bit integer of the record, and so is every index.
    if (nz > kMaxInt || nx > kMaxInt || nframes > kMaxInt || (nx != 0 && nz > kMaxInt / nx)) return unreadable;
    // Checked before the counts array is made, so that no damaged extent sizes it.
    if (!ds.holds_numbers(*dims)) return unreadable;
    const h5::StoredValues stored = h5::StoredValues::survey(ds, *dims, H5T_NATIVE_INT32, options.memory);
    if (stored.problem()) return counts_message(stored.problem(), run);
    nxs.nz = static_cast<int>(nz);
    nxs.nx = static_cast<int>(nx);
    nxs.nframes = static_cast<int>(nframes);
    // The read fills every count, so they are not cleared first; a read that
    // fails leaves zeros, never what the memory held before.
    nxs.counts.allocate_for_overwrite(nxs.nz, nxs.nx, nxs.nframes);
    if (options.defer && stored.inflated_in_place()) {
        std::vector<h5::RawChunk> chunks;
        if (const h5::ReadProblem problem = stored.fetch(ds, chunks)) {
            nxs.counts.fill(0);
            return counts_message(problem, run);
        }
        DeferredCountsAccess::hold(*options.defer, stored, std::move(chunks), run);
        return std::nullopt;
    }
    const h5::ReadProblem problem = stored.read(ds, std::as_writable_bytes(nxs.counts.span()), options.threads);
    if (!problem) return std::nullopt;
    nxs.counts.fill(0);
    return counts_message(problem, run);
}

std::string elsewhere_text(h5::FileChecks::Elsewhere e) {
    switch (e) {
        case h5::FileChecks::Elsewhere::external_link:
            return "an external link";
        case h5::FileChecks::Elsewhere::virtual_dataset:
            return "a virtual dataset";
        case h5::FileChecks::Elsewhere::external_storage:
            return "external raw storage";
        default:
            return "another file";
    }
}

void read_nexus_zeb(const h5::File& file, NexusRun& nxs, bool raw, const std::string& run,
                    const NexusReadOptions& options) {
    std::string grp;
    if (!read_instrument(file, nxs, grp)) return fail("read_nexus_zeb: error getting instrument name");

    read_metadata(file, nxs);
    read_settings(file, grp, nxs);

    const std::string counts_path =
        raw ? "entry0/data_scan/detector_data/data_raw" : "entry0/data_scan/detector_data/data";
    h5::DatasetLookup counts = h5::Dataset::lookup(file, counts_path);
    switch (counts.found.way) {
        case h5::FileChecks::Way::sound:
            break;
        case h5::FileChecks::Way::outside:
            return fail(counts_message({h5::ReadFault::outside, elsewhere_text(counts.found.elsewhere), 0, 0}, run));
        case h5::FileChecks::Way::damaged:
            return fail(damaged_message(run, counts_path));
        default:
            return fail("read_nexus_zeb: data not found in nexus.");
    }
    const std::optional<std::string> counts_failure = read_counts(counts.dataset, nxs, run, options);
    if (!counts.dataset.close() && !counts_failure) return fail("read_nexus_zeb: error reading counts.");
    if (counts_failure) return fail(*counts_failure);
    // Every consumer of a run needs at least one frame.
    if (nxs.nframes < 1) return fail("read_nexus_zeb: no frames in nexus data.");

    const bool has_scan_table = nexus_detail::read_scan_description(file, grp, nxs);
    // A damaged item is not an absent one: the run is not read as if it were whole.
    if (const std::string& damaged = file.checks()->first_damaged(); !damaged.empty())
        return fail(damaged_message(run, damaged));
    // The banana detectors take their angular origin from the scan table.
    const std::string inst = trim(nxs.instrument_name);
    if (!has_scan_table && (inst == "k3n" || inst == "k40"))
        return fail("read_nexus_zeb: scanned variables not found in nexus.");
}

}  // namespace

DeferredCounts::DeferredCounts() = default;
DeferredCounts::~DeferredCounts() = default;
DeferredCounts::DeferredCounts(DeferredCounts&&) noexcept = default;
DeferredCounts& DeferredCounts::operator=(DeferredCounts&&) noexcept = default;

std::optional<std::string> DeferredCounts::finish(NexusRun& nxs, unsigned threads) {
    if (!state_) return std::nullopt;
    const std::unique_ptr<State> state = std::move(state_);
    const h5::ReadProblem problem =
        state->stored.inflate(state->chunks, std::as_writable_bytes(nxs.counts.span()), threads);
    if (!problem) return std::nullopt;
    nxs.counts.fill(0);
    return counts_message(problem, state->run);
}

std::string set_data_ordering(std::string_view text) {
    std::string ordering = index(text, "top") > 0 ? "top" : "bottom";
    ordering += index(text, "left") > 0 ? "left" : "right";
    ordering += index(text, "row") > 0 ? "row" : "col";
    return ordering + "major";
}

void read_nexus(std::string_view filename, NexusRun& nxs, std::optional<std::string_view> source, bool raw,
                const NexusReadOptions& options) {
    if (options.defer) DeferredCountsAccess::drop(*options.defer);
    nxs = NexusRun{};
    initialize_nexus(nxs);
    const std::string src(source ? trim(*source) : std::string("zeb"));
    clear_nexus_error();

    const std::string name(filename);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return fail("read_nexus: file " + trim(name) + " not found");

    nxs.filename = name;
    nxs.filcod = get_filename(name);
    if (const int dot = index(nxs.filcod, ".", true); dot > 0) nxs.filcod.resize(static_cast<std::size_t>(dot - 1));

    if (!h5::open_library()) return fail("read_nexus: error initializing the HDF5 library.");
    // The reader reports its own failures; the library's printing stays as it was found.
    const h5::ErrorSilencer quiet;
    const h5::File file = h5::File::open_readonly(name);
    if (!file) return fail("read_nexus: error opening nexus file: " + trim(name));

    if (src != "zeb") return fail("read_nexus: unknown source");
    try {
        read_nexus_zeb(file, nxs, raw, trim(name), options);
    } catch (const std::bad_alloc&) {
        fail("read_nexus: not enough memory to read nexus file: " + trim(name));
    }
    // Counts of a run that could not be read are not left to be finished.
    if (nexus_error.flag && options.defer) DeferredCountsAccess::drop(*options.defer);
    nxs.source = src;
    nxs.npix = nxs.nz * nxs.nx;
}

}  // namespace harvo
