#include "reader/run_file.h"

#include <limits>
#include <new>
#include <optional>
#include <string>

#include "core/ftext.h"
#include "core/string_tools.h"
#include "core/words.h"
#include "nexus/reader.h"
#include "reader/recording_driver.h"
#include "reader/scan_description.h"

namespace harvo {

namespace {

// Widths of the reader's text buffers.
constexpr std::size_t kNameWidth = 20;
constexpr std::size_t kTextWidth = 80;
constexpr std::size_t kOrderingWidth = 30;

Failure damaged(const std::string& run, const std::string& path) {
    return {"read_nexus_zeb: the file " + run + " is damaged (" + path + " cannot be read)."};
}

// One read of a run file: the file, the answer being made and what the
// values' bytes need.
class RunFileRead {
  public:
    RunFileRead(const h5::File& file, h5::LibraryFailures& failures, h5::RawReadLog& reads, ReadAnswer& answer,
                std::uint64_t memory, const h5::Progress& progress, const MakeRoom& room)
        : file_(file),
          reads_(reads),
          watch_(file, failures, reads),
          a_(answer),
          nxs_(answer.run),
          memory_(memory),
          progress_(progress),
          room_(room) {}

    void run(bool raw, const std::string& name);
    void table(const std::string& dataset);

  private:
    const h5::File& file_;
    h5::RawReadLog& reads_;
    h5::DamageWatch watch_;
    ReadAnswer& a_;
    NexusRun& nxs_;
    std::uint64_t memory_;
    const h5::Progress& progress_;
    const MakeRoom& room_;

    void fail(const Failure& failure) {
        a_.failure = failure.message;
        a_.failure_after_counts = a_.has_values;
        a_.failure_memory = failure.memory;
    }
    template <class T>
    std::optional<T> value(const std::string& path) {
        return watch_(path, [&]() -> std::optional<T> {
            const h5::Dataset ds = watch_.open(path);
            if (!ds) return std::nullopt;
            return h5::read_scalar<T>(watch_, ds);
        });
    }
    std::string text(const std::string& path, std::size_t width);
    h5::Dataset open_first(const std::string& path, const std::string& fallback);
    bool instrument(std::string& grp);
    void metadata();
    void settings(const std::string& grp);
    // The values of ds handed over: their storage, their bytes in the room;
    // or why not, in the words of `names` (with `outside`: whether that is
    // because they are kept outside the file).
    Outcome hand_over(const h5::Dataset& ds, const ValueNames& names, bool* outside = nullptr);
    // The counts handed over, or why not.
    Outcome counts(const h5::Dataset& ds, const std::string& run);
};

// An optional text item: empty when absent or not a single fixed-length
// string that fits its buffer.
std::string RunFileRead::text(const std::string& path, std::size_t width) {
    return watch_(path, [&] {
        const h5::Dataset ds = watch_.open(path);
        if (!ds) return std::string();
        const auto buffer = h5::read_fixed_string(ds, width);
        return buffer ? run_file::text_before_nul(*buffer) : std::string();
    });
}

h5::Dataset RunFileRead::open_first(const std::string& path, const std::string& fallback) {
    h5::Dataset ds = watch_.open(path);
    if (!ds) ds = watch_.open(fallback);
    return ds;
}

// Finds the instrument group and name; false when there is none.
bool RunFileRead::instrument(std::string& grp) {
    // A name that exists but does not open is as unreadable as one that does not read.
    if (h5::Dataset ds = h5::open_dataset(file_, "entry0/instrument/name");
        ds || h5::exists(file_, "entry0/instrument/name")) {
        grp = "entry0/instrument";
        const auto buffer = h5::read_fixed_string(ds, kNameWidth);
        if (!ds.close() || !buffer) return false;
        nxs_.instrument_name = l_case(run_file::text_before_nul(*buffer));
        return true;
    }
    // Only the existence of these two names counts, whatever they hold.
    if (h5::exists(file_, "entry0/BRIMFL/name")) {
        nxs_.instrument_name = "brimfel";
        grp = "entry0/BRIMFL";
        return true;
    }
    if (h5::exists(file_, "entry0/K12/name")) {
        nxs_.instrument_name = "k12";
        grp = "entry0/K12";
        return true;
    }
    return false;
}

void RunFileRead::metadata() {
    if (auto v = value<std::int32_t>("entry0/run_number")) nxs_.numor = *v;
    if (auto v = value<float>("entry0/wavelength")) nxs_.wavelength = *v;
    nxs_.user = text("entry0/user/name", kTextWidth);
    nxs_.local_contact = text("entry0/user/namelocalcontact", kTextWidth);
    nxs_.end_time = text("entry0/end_time", kTextWidth);
    nxs_.experiment_id = text("entry0/experiment_identifier", kTextWidth);
    if (auto v = value<float>("entry0/sample/setp_temperature")) nxs_.set_temp = *v;
    if (auto v = value<float>("entry0/sample/reg_temperature")) nxs_.reg_temp = *v;
    if (auto v = value<float>("entry0/sample/temperature")) nxs_.temperature = *v;
    if (auto v = value<float>("entry0/sample/field")) nxs_.mag_field = *v;
}

void RunFileRead::settings(const std::string& grp) {
    if (auto mode = value<std::int32_t>(grp + "/SingleCrystalSettings/mode")) {
        switch (*mode) {
            case 0:
                nxs_.geometry = "NB";
                break;
            case 1:
                nxs_.geometry = "4C";
                break;
            case 2:
                nxs_.geometry = "MT";
                break;
            default:
                nxs_.geometry = "??";
                break;
        }
    }

    // An ordering that exists but cannot be read is as unknown as a missing one.
    nxs_.data_ordering = "unknown";
    if (const h5::Dataset ds = open_first(grp + "/Detector/data_ordering", grp + "/Det1/data_ordering")) {
        if (const auto buffer = h5::read_fixed_string(ds, kOrderingWidth))
            nxs_.data_ordering = set_data_ordering(l_case(*buffer));
    }

    const std::string reflection = grp + "/SingleCrystalSettings/actual_reflection";
    if (const h5::Dataset ds = open_first(reflection, grp + "/SingleCrystalSettings/reflection")) {
        if (const auto hkl = watch_(reflection, [&] { return h5::read_count<float>(watch_, ds, 3); }))
            for (int i = 1; i <= 3; ++i) nxs_.hkl(i) = (*hkl)[static_cast<std::size_t>(i - 1)];
    }

    const std::string matrix = grp + "/SingleCrystalSettings/orientation_matrix";
    if (const h5::Dataset ds = watch_.open(matrix)) {
        if (const auto m = watch_(matrix, [&] { return h5::read_count<float>(watch_, ds, 9); })) {
            for (int i = 1; i <= 3; ++i)
                for (int j = 1; j <= 3; ++j) nxs_.ub(i, j) = (*m)[static_cast<std::size_t>((i - 1) * 3 + j - 1)];
            nxs_.is_ub = true;
        }
    }
}

Outcome RunFileRead::hand_over(const h5::Dataset& ds, const ValueNames& names, bool* outside) {
    h5::Survey survey = h5::survey_values(file_, ds, sizeof(std::int32_t), memory_, names, progress_);
    if (outside) *outside = survey.outside;
    if (survey.failure) return *survey.failure;
    if (survey.fetch_bytes != 0) {
        const std::span<std::byte> room = room_(survey.fetch_bytes);
        if (room.size() != survey.fetch_bytes) return names.no_memory("no memory for the stored bytes");
        if (Outcome fetched = h5::fetch_values(ds, survey, room, names, reads_, progress_); !fetched) return fetched;
    }
    a_.has_values = true;
    a_.values = std::move(survey.stored);
    a_.values_bytes = survey.fetch_bytes;
    a_.values_held_back = survey.held_back;
    return {};
}

// The counts' storage of the dataset [nframes][nx][nz], or why it cannot be
// handed over.
Outcome RunFileRead::counts(const h5::Dataset& ds, const std::string& run) {
    const ValueNames names = counts_names(run);
    const auto dims = ds.extents();
    if (!dims || dims->size() != 3) return names.cannot_read();
    constexpr hsize_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const hsize_t nframes = (*dims)[0], nx = (*dims)[1], nz = (*dims)[2];
    // npix = nz * nx is a 32-bit integer of the record, and so is every index.
    if (nz > kMaxInt || nx > kMaxInt || nframes > kMaxInt || (nx != 0 && nz > kMaxInt / nx)) return names.cannot_read();
    if (Outcome handed = hand_over(ds, names); !handed) return handed;
    nxs_.nz = static_cast<int>(nz);
    nxs_.nx = static_cast<int>(nx);
    nxs_.nframes = static_cast<int>(nframes);
    return {};
}

void RunFileRead::run(bool raw, const std::string& name) {
    std::string grp;
    if (!instrument(grp)) return fail({"read_nexus_zeb: error getting instrument name"});

    metadata();
    settings(grp);

    const std::string counts_path =
        raw ? "entry0/data_scan/detector_data/data_raw" : "entry0/data_scan/detector_data/data";
    const h5::DatasetLookup found = watch_(counts_path, [&] { return h5::lookup(file_, counts_path); });
    switch (found.way) {
        case h5::DatasetLookup::Way::found:
            break;
        case h5::DatasetLookup::Way::outside:
            return fail(counts_names(name).outside("an external link"));
        default:
            if (watch_.first_damaged() == counts_path) return fail(damaged(name, counts_path));
            return fail({"read_nexus_zeb: data not found in nexus."});
    }
    if (Outcome handed = counts(found.dataset, name); !handed) return fail(handed.failure());
    // Every consumer of a run needs at least one frame.
    if (nxs_.nframes < 1) return fail({"read_nexus_zeb: no frames in nexus data."});

    const bool has_scan_table = run_file::read_scan_description(watch_, grp, nxs_);
    // A damaged item is not an absent one: the run is not read as if it were whole.
    if (!watch_.first_damaged().empty()) return fail(damaged(name, watch_.first_damaged()));
    // The banana detectors take their angular origin from the scan table.
    const std::string inst = trim(nxs_.instrument_name);
    if (!has_scan_table && (inst == "k3n" || inst == "k40"))
        return fail({"read_nexus_zeb: scanned variables not found in nexus."});
}

void RunFileRead::table(const std::string& dataset) {
    const h5::DatasetLookup found = h5::lookup(file_, dataset);
    if (found.way == h5::DatasetLookup::Way::outside) {
        a_.table_failure = TableFailure::outside;
        return;
    }
    if (!found.dataset) {
        a_.table_failure = TableFailure::no_dataset;
        return;
    }
    const auto dims = found.dataset.extents();
    if (!dims) {
        a_.table_failure = TableFailure::no_extents;
        return;
    }
    a_.table_dims.assign(dims->begin(), dims->end());
    // The Mantid reader words the failure: here it is only told whether the values lie outside the file.
    bool outside = false;
    if (!hand_over(found.dataset, ValueNames{}, &outside))
        a_.table_failure = outside ? TableFailure::outside : TableFailure::unreadable;
}

}  // namespace

ReadAnswer read_file(const ReadRequest& request, h5::LibraryFailures& failures, const h5::Progress& progress,
                     const MakeRoom& room) {
    const std::uint64_t memory = request.memory;
    ReadAnswer answer;
    NexusRun& nxs = answer.run;
    initialize_nexus(nxs);
    const std::string name = trim(request.file);
    failures.memory_failed();
    h5::RawReadLog reads;
    try {
        const h5::File file = h5::open_readonly(request.file, reads.access());
        if (request.kind == ReadRequest::Kind::table) {
            if (!file) {
                answer.table_failure = TableFailure::not_opened;
                return answer;
            }
            RunFileRead(file, failures, reads, answer, memory, progress, room).table(request.dataset);
            return answer;
        }
        if (!file) {
            answer.failure = "read_nexus: error opening nexus file: " + name;
            return answer;
        }
        RunFileRead(file, failures, reads, answer, memory, progress, room).run(request.raw, name);
        // An item the library could not read for want of memory is not an absent one.
        if (failures.memory_failed()) {
            answer = ReadAnswer{};
            answer.run = NexusRun{};
            initialize_nexus(answer.run);
            answer.failure = "read_nexus: the file " + name +
                             " cannot be read: the HDF5 library ran out of memory on it"
                             " (sizes it finds there are damaged, or beyond the memory allowed).";
        }
    } catch (const std::bad_alloc&) {
        answer.has_values = false;
        answer.values = StoredValues{};
        answer.values_bytes = 0;
        answer.failure = "read_nexus: not enough memory to read nexus file: " + name;
        answer.failure_after_counts = false;
        answer.failure_memory = true;
        answer.table_failure = TableFailure::unreadable;
    }
    return answer;
}

}  // namespace harvo
