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

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;

ReadProblem damaged(const std::string& path) { return ReadProblem{Kind::item_damaged}.naming(path); }

// The values of a dataset handed over: their storage, and their bytes in
// the room made for them; or why not.
Problem hand_over(const h5::File& file, const h5::Dataset& ds, const Grant& grant, h5::RawReadLog& reads,
                  const h5::Progress& progress, const MakeRoom& room, std::optional<StoredValues>& values,
                  Handover& handover) {
    h5::Survey survey = h5::survey_values(file, ds, grant.values, progress);
    if (survey.problem) return survey.problem;
    if (survey.fetch_bytes != 0) {
        h5::ValuesOut* out = room(survey.fetch_bytes);
        if (!out) return ReadProblem{Kind::no_memory, Detail::stored_bytes};
        if (Problem p = h5::fetch_values(ds, survey, *out, reads, progress)) return p;
        handover.way = Handover::Way::memory_file;
    } else if (survey.held_back) {
        handover.way = Handover::Way::held_back;
        handover.need = survey.need;
    }
    handover.bytes = survey.held_back ? survey.stored.stored_bytes() : survey.fetch_bytes;
    values = std::move(survey.stored);
    return std::nullopt;
}

// One read of a run file: the file, the answer being made and what the
// values' bytes need.
class RunFileRead {
  public:
    RunFileRead(const h5::File& file, h5::LibraryFailures& failures, h5::RawReadLog& reads, RunAnswer& answer,
                const Grant& grant, const h5::Progress& progress, const MakeRoom& room)
        : file_(file),
          reads_(reads),
          watch_(file, failures, reads),
          a_(answer),
          nxs_(answer.record),
          grant_(grant),
          progress_(progress),
          room_(room) {}

    void run(bool raw);

  private:
    const h5::File& file_;
    h5::RawReadLog& reads_;
    h5::DamageWatch watch_;
    RunAnswer& a_;
    NexusRun& nxs_;
    const Grant& grant_;
    const h5::Progress& progress_;
    const MakeRoom& room_;

    void fail(ReadProblem problem) { a_.problem = std::move(problem); }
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
    // The counts handed over, or why not.
    Problem counts(const h5::Dataset& ds);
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

// The counts' storage of the dataset [nframes][nx][nz], or why it cannot be
// handed over.
Problem RunFileRead::counts(const h5::Dataset& ds) {
    const auto dims = ds.extents();
    if (!dims || dims->size() != 3) return ReadProblem{Kind::unreadable};
    constexpr hsize_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const hsize_t nframes = (*dims)[0], nx = (*dims)[1], nz = (*dims)[2];
    // npix = nz * nx is a 32-bit integer of the record, and so is every index.
    if (nz > kMaxInt || nx > kMaxInt || nframes > kMaxInt || (nx != 0 && nz > kMaxInt / nx))
        return ReadProblem{Kind::unreadable};
    if (Problem p = hand_over(file_, ds, grant_, reads_, progress_, room_, a_.counts, a_.handover)) return p;
    nxs_.nz = static_cast<int>(nz);
    nxs_.nx = static_cast<int>(nx);
    nxs_.nframes = static_cast<int>(nframes);
    return std::nullopt;
}

void RunFileRead::run(bool raw) {
    std::string grp;
    if (!instrument(grp)) return fail({Kind::no_instrument});

    metadata();
    settings(grp);

    const std::string counts_path =
        raw ? "entry0/data_scan/detector_data/data_raw" : "entry0/data_scan/detector_data/data";
    const h5::DatasetLookup found = watch_(counts_path, [&] { return h5::lookup(file_, counts_path); });
    switch (found.way) {
        case h5::DatasetLookup::Way::found:
            break;
        case h5::DatasetLookup::Way::outside:
            return fail({Kind::outside, Detail::external_link});
        default:
            if (watch_.first_damaged() == counts_path) return fail(damaged(counts_path));
            return fail({Kind::item_missing});
    }
    if (Problem p = counts(found.dataset)) return fail(std::move(*p));
    // Every consumer of a run needs at least one frame.
    if (nxs_.nframes < 1) return fail({Kind::no_frames});

    const bool has_scan_table = run_file::read_scan_description(watch_, grp, nxs_);
    // A damaged item is not an absent one: the run is not read as if it were whole.
    if (!watch_.first_damaged().empty()) return fail(damaged(watch_.first_damaged()));
    // The banana detectors take their angular origin from the scan table.
    const std::string inst = trim(nxs_.instrument_name);
    if (!has_scan_table && (inst == "k3n" || inst == "k40")) return fail({Kind::no_scan_table});
}

// Opens the file with the raw reads noted, and has `read` fill the answer;
// a file that does not open, and a reader without the memory to go on, are
// the answer's problem.
template <class Answer, class Request, class Read>
Answer answer_of(const Request& request, h5::LibraryFailures& failures, const Read& read) {
    Answer answer;
    failures.memory_failed();
    const std::uint64_t failed_before = failures.count();
    h5::RawReadLog reads;
    try {
        const h5::File file = h5::open_readonly(request.file, reads.access());
        if (!file)
            answer.problem = ReadProblem{Kind::not_opened};
        else
            read(file, reads, answer);
    } catch (const std::bad_alloc&) {
        // The reader has the room its grant gives the library's work: a file
        // that takes more than that is as damaged as one the library fails on.
        answer = Answer{};
        answer.problem = ReadProblem{Kind::unreadable, Detail::library};
        answer.library_failed = true;
    }
    answer.library_failed = answer.library_failed || failures.count() != failed_before || failures.memory_failed();
    return answer;
}

}  // namespace

RunAnswer read_run(const RunRequest& request, h5::LibraryFailures& failures, const h5::Progress& progress,
                   const MakeRoom& room) {
    // A fresh record is as initialize_nexus leaves one.
    RunAnswer answer =
        answer_of<RunAnswer>(request, failures, [&](const h5::File& file, h5::RawReadLog& reads, RunAnswer& a) {
            RunFileRead(file, failures, reads, a, request.grant, progress, room).run(request.raw);
            // An item the library could not read for want of memory is not an absent one.
            if (failures.memory_failed()) {
                a = RunAnswer{};
                a.problem = ReadProblem{Kind::unreadable, Detail::library};
                a.library_failed = true;
            }
        });
    // The record says which file it is of: harvo takes no other file's for this one.
    answer.record.filename = request.file;
    return answer;
}

TableAnswer read_table(const TableRequest& request, h5::LibraryFailures& failures, const h5::Progress& progress,
                       const MakeRoom& room) {
    return answer_of<TableAnswer>(request, failures, [&](const h5::File& file, h5::RawReadLog& reads, TableAnswer& a) {
        const h5::DatasetLookup found = h5::lookup(file, request.dataset);
        if (found.way == h5::DatasetLookup::Way::outside) {
            a.problem = ReadProblem{Kind::outside, Detail::external_link};
        } else if (!found.dataset) {
            a.problem = ReadProblem{Kind::item_missing};
        } else if (const auto dims = found.dataset.extents(); !dims) {
            a.problem = ReadProblem{Kind::unreadable};
        } else {
            a.dims.assign(dims->begin(), dims->end());
            a.problem = hand_over(file, found.dataset, request.grant, reads, progress, room, a.values, a.handover);
        }
    });
}

}  // namespace harvo
