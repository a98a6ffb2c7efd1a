#include "nexus/writer.h"

#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <sstream>
#include <utility>

#include "core/fortran_format.h"
#include "core/output_file.h"
#include "core/ftext.h"
#include "core/messages.h"
#include "core/workers.h"
#include "instrument/diffractometer.h"
#include "nexus/h5_handles.h"
#include "nexus/run_record.h"

namespace harvo {

namespace {

constexpr unsigned kDeflateLevel = 6;

// Every written file is compressed: without a deflate filter that both
// encodes and decodes, the program cannot go on.
std::optional<ProgramStop> deflate_missing() {
    const auto stop = [](const char* text) {
        std::ostringstream console;
        fwrite(console, "(A,/)", text);
        return ProgramStop{console.str()};
    };
    if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0) return stop("gzip filter not available.");
    unsigned int config = 0;
    const unsigned int both = H5Z_FILTER_CONFIG_ENCODE_ENABLED | H5Z_FILTER_CONFIG_DECODE_ENABLED;
    if (H5Zget_filter_info(H5Z_FILTER_DEFLATE, &config) < 0 || config != both)
        return stop("gzip filter not available for encoding and decoding.");
    return std::nullopt;
}

// The scanned-variables table of a single-crystal file.
struct ScanBlock {
    std::vector<std::int32_t> scanned;  // omega, gamma, chi, phi, monitor, time
    std::vector<float> table;           // [6][nframes]
    hsize_t nframes = 0;
};

// Everything one virtual-detector file holds.
struct VirtualFile {
    std::string name;      // instrument name, trimmed (not written when empty)
    std::string ordering;  // data ordering, trimmed (not written when empty)
    float wavelength = 0.0f;
    std::optional<float> virtual_cgap;
    float gamma = 0.0f;
    float nu = 0.0f;
    bool scanned_groups = true;  // the (possibly empty) scanned-variables groups
    bool settings_group = true;  // the single-crystal settings group of names holding "22"
    std::optional<ScanBlock> block;
    std::span<const std::int32_t> counts;
    h5::Extents counts_dims;  // [nframes][nx][nz]
    std::string counts_name;
    ThreadCount threads = ThreadCount::of(1);  // compressing the chunks of the counts
};

bool holds_22(std::string_view name) { return index(name, "22") > 0; }

// One chunk as the deflate filter stores it: a zlib stream of its bytes.
std::vector<std::uint8_t> deflated(std::span<const std::int32_t> values) {
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(static_cast<int>(kDeflateLevel)), &libdeflate_free_compressor);
    if (!compressor) throw std::bad_alloc();
    const std::size_t bytes = values.size_bytes();
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), bytes));
    const std::size_t n = libdeflate_zlib_compress(compressor.get(), values.data(), bytes, out.data(), out.size());
    // The bound leaves room for any input.
    if (n == 0) throw std::bad_alloc();
    out.resize(n);
    return out;
}

// The counts [nframes][nx][nz], one frame per chunk, with the deflate filter
// of level 6 recorded: the chunks are compressed here, side by side on the
// worker threads, and handed to the file as they are (the library calls stay
// on this thread). Any HDF5 tool reads them through the standard filter.
bool write_frame_chunks(const h5::File& file, const std::string& path, const h5::Extents& dims,
                        std::span<const std::int32_t> counts, ThreadCount threads) {
    const hsize_t nframes = dims[0];
    const std::size_t frame = static_cast<std::size_t>(dims[1]) * static_cast<std::size_t>(dims[2]);
    if (counts.size() != frame * static_cast<std::size_t>(nframes)) return false;
    const h5::PropList dcpl = h5::PropList::chunked_deflate({1, dims[1], dims[2]}, kDeflateLevel);
    const h5::Dataset ds =
        h5::Dataset::create(file, path, h5::native_type<std::int32_t>(), h5::Dataspace::simple(dims), &dcpl);
    if (!ds) return false;
    std::vector<std::vector<std::uint8_t>> chunks(static_cast<std::size_t>(nframes));
    run_parts(chunks.size(), threads.count(),
              [&](std::size_t k) { chunks[k] = deflated(counts.subspan(k * frame, frame)); });
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const hsize_t offset[3] = {static_cast<hsize_t>(k), 0, 0};
        // Filter mask 0: the chunk went through every filter of the pipeline.
        if (H5Dwrite_chunk(ds.id(), H5P_DEFAULT, 0, offset, chunks[k].size(), chunks[k].data()) < 0) return false;
    }
    return true;
}

bool write_file_contents(const h5::File& file, const VirtualFile& f) {
    const bool k22 = holds_22(f.name);
    const std::string det = k22 ? "entry0/instrument/Det1" : "entry0/instrument/Detector";
    std::vector<std::string> groups = {"entry0", "entry0/instrument", "entry0/data_scan", det};
    if (k22 && f.settings_group) groups.push_back("entry0/instrument/SingleCrystalSettings");
    groups.insert(groups.end(), {"entry0/instrument/gamma", "entry0/instrument/nu", "entry0/data_scan/detector_data"});
    if (f.scanned_groups)
        groups.insert(groups.end(),
                      {"entry0/data_scan/scanned_variables", "entry0/data_scan/scanned_variables/variables_names"});
    for (const auto& g : groups) {
        h5::Group group = h5::Group::create(file, g);
        if (!group || !group.close()) return false;
    }

    const auto one = [&](const std::string& path, float v) {
        return h5::write_dataset(file, path, {1}, std::span<const float>(&v, 1));
    };
    if (!one("entry0/wavelength", f.wavelength)) return false;
    // An empty text has no string type of its own: the dataset is left out.
    if (!f.name.empty() && !h5::write_text_dataset(file, "entry0/instrument/name", f.name)) return false;
    if (!f.ordering.empty() && !h5::write_text_dataset(file, det + "/data_ordering", f.ordering)) return false;
    if (f.virtual_cgap && !one(det + "/virtual_cgap", *f.virtual_cgap)) return false;

    if (f.block) {
        const std::string sv = "entry0/data_scan/scanned_variables/";
        const std::vector<std::string> names = {"omega", "gamma", "chi", "phi", "Monitor1", "AcquisitionSpy"};
        // One variable of up to six frames per chunk: no chunk exceeds a short table.
        const h5::PropList dcpl =
            h5::PropList::chunked_deflate({1, std::min<hsize_t>(6, f.block->nframes)}, kDeflateLevel);
        const std::int32_t mode = 1;
        if (!h5::write_dataset(file, sv + "variables_names/scanned", {6},
                               std::span<const std::int32_t>(f.block->scanned)) ||
            !h5::write_vlen_text_dataset(file, sv + "variables_names/name", names) ||
            !h5::write_dataset(file, sv + "data", {6, f.block->nframes}, std::span<const float>(f.block->table),
                               &dcpl) ||
            !h5::write_text_dataset(file, "entry0/instrument/SingleCrystalSettings/mode_label", "FOURCIRCLE_MODE") ||
            !h5::write_dataset(file, "entry0/instrument/SingleCrystalSettings/mode", {1},
                               std::span<const std::int32_t>(&mode, 1)))
            return false;
    }

    if (!one("entry0/instrument/gamma/value", f.gamma) || !one("entry0/instrument/nu/value", f.nu)) return false;

    return write_frame_chunks(file, "entry0/data_scan/detector_data/" + f.counts_name, f.counts_dims, f.counts,
                              f.threads);
}

// reason: the system's, when the file could not be written to disk.
void report_failure(std::string_view writer, const std::string& path, std::string_view reason = {}) {
    set_nexus_error(with_reason(std::string(writer) + ": error writing nexus file: " + path, reason));
}

// Builds the whole file in memory, then writes it in one piece into a
// temporary file that replaces an existing file once complete. Nothing of the
// file system is touched before the contents are complete, and the name never
// holds a file cut short. The memory it takes (memory_size::nexus_file) is
// the caller's to book: the HDF5 library does not survive an allocation that
// fails (it reads through the null pointer it was given).
NexusWriteOutcome write_virtual_file(std::string_view writer, const std::string& path, const VirtualFile& f) {
    if (!h5::open_library()) {
        report_failure(writer, path);
        return {};
    }
    if (auto stop = deflate_missing()) return {.written = false, .stop = std::move(stop)};
    // The writer reports its own failures; the library's printing stays as it was found.
    const h5::ErrorSilencer silence;
    std::optional<std::vector<char>> image;
    try {
        h5::File file = h5::File::create_in_memory(path);
        if (file && write_file_contents(file, f)) image = file.image();
        if (!file.close()) image.reset();
    } catch (const std::bad_alloc&) {
        // The compressed chunks or the file's image: nothing is on disk yet.
        set_nexus_error(std::string(writer) + ": not enough memory to write nexus file: " + path);
        return {.written = false, .stop = std::nullopt, .short_of_memory = true};
    }
    if (!image) {
        report_failure(writer, path);
        return {};
    }
    OutputProblem problem;
    if (replace_file(path, std::string_view(image->data(), image->size()), &problem))
        return {.written = true, .stop = std::nullopt};
    report_failure(writer, path, problem.reason);
    return {};
}

std::string text_or_instrument(const std::string& own, const std::string& instrument) {
    return trim(own).empty() ? trim(instrument) : trim(own);
}

}  // namespace

NexusWriteOutcome write_simple_nexus(std::string_view filename, const NexusRun& nxs, bool scan_vars, bool raw,
                                     ThreadCount threads) {
    const std::string path(filename);
    VirtualFile f;
    f.name = text_or_instrument(nxs.instrument_name, current_instrm.name);
    f.ordering = text_or_instrument(nxs.data_ordering, current_instrm.data_ordering);
    f.wavelength = nxs.wavelength;

    const long nz = nxs.counts.extent(1), nx = nxs.counts.extent(2), nf = nxs.counts.extent(3);
    const bool k22 = holds_22(f.name);
    const bool block = scan_vars && k22;
    const int nframes = nxs.nframes;
    // The file needs counts, the first frame's detector angles, and for the
    // scanned-variables table every frame's angles, monitor and time.
    bool complete =
        nxs.counts.allocated() && nz > 0 && nx > 0 && nf > 0 && nxs.angles.extent(1) == 8 && nxs.angles.extent(2) >= 1;
    if (block)
        complete = complete && nframes >= 1 && nxs.angles.extent(2) >= nframes && nxs.monitor.size() >= nframes &&
                   nxs.timef.size() >= nframes;
    if (!complete) {
        set_nexus_error("write_simple_nexus: incomplete record for nexus file: " + path);
        return {};
    }

    if (!scan_vars) f.virtual_cgap = nxs.virtual_cgap;
    if (block) {
        ScanBlock b;
        b.nframes = static_cast<hsize_t>(nframes);
        b.scanned = {0, 0, 0, 0, 1, 1};
        switch (nxs.manip) {
            case 1:
                b.scanned[1] = 1;
                break;
            case 2:
                b.scanned[0] = 1;
                if (nxs.nmoving == 2) b.scanned[1] = 1;
                break;
            case 3:
                b.scanned[2] = 1;
                break;
            case 4:
                b.scanned[3] = 1;
                break;
            default:
                break;
        }
        for (int row : {row_omega, row_gamma, row_chi, row_phi})
            for (int k = 1; k <= nframes; ++k) b.table.push_back(nxs.angles(row, k));
        for (int k = 1; k <= nframes; ++k) b.table.push_back(nxs.monitor(k));
        for (int k = 1; k <= nframes; ++k) b.table.push_back(nxs.timef(k));
        f.block = std::move(b);
    }
    f.gamma = nxs.angles(row_gamma, 1);
    f.nu = nxs.angles(row_nu, 1);
    f.counts = nxs.counts.span();
    f.counts_dims = {static_cast<hsize_t>(nf), static_cast<hsize_t>(nx), static_cast<hsize_t>(nz)};
    f.counts_name = !raw ? "data" : k22 ? "data_raw" : "raw_data";
    f.threads = threads;
    return write_virtual_file("write_simple_nexus", path, f);
}

NexusWriteOutcome write_vnexus(std::string_view filename, float gamma, float nu, const Array2<std::int32_t>& counts,
                               const NexusRun& nxs) {
    const std::string path(filename);
    const long nz = counts.extent(1), nx = counts.extent(2);
    if (!counts.allocated() || nz < 1 || nx < 1) {
        set_nexus_error("write_vnexus: incomplete record for nexus file: " + path);
        return {};
    }
    VirtualFile f;
    f.name = trim(current_instrm.name);
    f.ordering = trim(current_instrm.data_ordering);
    f.wavelength = nxs.wavelength;
    f.virtual_cgap = nxs.virtual_cgap;
    f.gamma = gamma;
    f.nu = nu;
    f.scanned_groups = false;
    f.settings_group = false;
    f.counts = counts.span();
    f.counts_dims = {1, static_cast<hsize_t>(nx), static_cast<hsize_t>(nz)};
    f.counts_name = "data";
    return write_virtual_file("write_vnexus", path, f);
}

}  // namespace harvo
