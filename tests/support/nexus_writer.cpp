/*
 * Builds HDF5 test files value by value, then lets tests damage them byte by byte. H5Builder holds
 * one open file and an ok_ flag. Each write first creates any missing parent groups and then
 * records its own success in ok_. Most writes do nothing once a step has failed, so close()
 * reports whether the whole sequence worked. write_facility_run chooses a file format and a
 * storage method for a FacilityRun's counts and writes every item that is set. FileBytes and the
 * address helpers then find object headers and stored values in the closed file, so a test can
 * patch bytes and save them back.
 */
#include "support/nexus_writer.h"

#include <libdeflate.h>

#include <cstring>

#include <fstream>
#include <iterator>
#include <span>
#include <utility>

namespace harvo::fixtures {

// Errors are silenced first, so failing library calls show up only in ok_, which starts from
// whether the file could be created.
H5Builder::H5Builder(const std::string& path) {
    h5::silence_errors();
    file_ = h5::File::create(path);
    ok_ = file_.valid();
}

// If the property list cannot be made or rejects the user block size, file_ stays invalid and ok_
// ends false, so every later write is skipped.
H5Builder::H5Builder(const std::string& path, hsize_t user_block) {
    h5::silence_errors();
    const h5::PropList fcpl(H5Pcreate(H5P_FILE_CREATE));
    if (fcpl && H5Pset_userblock(fcpl.id(), user_block) >= 0)
        file_ = h5::File(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl.id(), H5P_DEFAULT));
    ok_ = file_.valid();
}

// If either property list is invalid, the file is never created and ok_ is false.
H5Builder::H5Builder(const std::string& path, const h5::PropList& fcpl, const h5::PropList& fapl) {
    h5::silence_errors();
    if (fcpl && fapl) file_ = h5::File(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl.id(), fapl.id()));
    ok_ = file_.valid();
}

// Creates attributes note_0 to note_{n-1}, where attribute i holds `values` copies of i; n=2 with
// values=3 gives note_0 = {0,0,0} and note_1 = {1,1,1}. The loop stops at the first failure. An
// attribute that was created is closed whether or not its write succeeded.
void H5Builder::attributes(const std::string& path, int n, hsize_t values) {
    const h5::Dataspace space = h5::Dataspace::simple({values});
    for (int i = 0; ok_ && i < n; ++i) {
        const std::string name = "note_" + std::to_string(i);
        const std::vector<std::int32_t> v(static_cast<std::size_t>(values), i);
        const hid_t a = H5Acreate_by_name(file_.id(), path.c_str(), name.c_str(), H5T_NATIVE_INT32, space.id(),
                                          H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        ok_ = a >= 0 && H5Awrite(a, H5T_NATIVE_INT32, v.data()) >= 0;
        if (a >= 0) H5Aclose(a);
    }
}

// The file is closed first and unconditionally, so a failed builder still releases it. The result
// is false if the close or any earlier step failed.
bool H5Builder::close() {
    ok_ = file_.close() && ok_;
    return ok_;
}

// Visits each slash in path and creates the prefix before it when no group is there; for "a/b/c"
// it checks "a" and then "a/b", leaving the last part to the caller. Outer groups come first, so
// each group() call finds its own parents already in place.
void H5Builder::make_parents(const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (!open_group(file_, parent)) group(parent);
    }
}

void H5Builder::group(const std::string& path) {
    if (!ok_) return;
    make_parents(path);
    ok_ = ok_ && h5::Group::create(file_, path).valid();
}

// Shared by the typed writers. Nothing is written after a failure, and a null dcpl leaves the
// storage layout to h5::write_dataset.
template <class T>
void H5Builder::numbers(const std::string& path, const h5::Extents& dims, const std::vector<T>& values,
                        const h5::PropList* dcpl) {
    if (!ok_) return;
    make_parents(path);
    ok_ = ok_ && h5::write_dataset(file_, path, dims, std::span<const T>(values), dcpl);
}

void H5Builder::ints(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                     const h5::Extents& chunk, unsigned level) {
    // With no chunk shape the values go to a plain dataset and level is ignored.
    if (chunk.empty()) return numbers(path, dims, values);
    const h5::PropList dcpl = h5::PropList::chunked_deflate(chunk, level);
    numbers(path, dims, values, &dcpl);
}

void H5Builder::ints_as(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                        hid_t file_type, const h5::Extents& chunk, unsigned level) {
    if (!ok_) return;
    make_parents(path);
    // Three cases: no chunk shape gives default creation properties, a shape with kNoFilter gives
    // unfiltered chunks, and any other level gives deflated chunks. The library converts the int32
    // values to file_type while writing.
    h5::PropList dcpl = chunk.empty() || level == kNoFilter ? h5::PropList(H5Pcreate(H5P_DATASET_CREATE))
                                                            : h5::PropList::chunked_deflate(chunk, level);
    // If chunking cannot be set, dcpl is replaced by an empty property list.
    if (!chunk.empty() && level == kNoFilter &&
        H5Pset_chunk(dcpl.id(), static_cast<int>(chunk.size()), chunk.data()) < 0)
        dcpl = h5::PropList();
    ok_ = h5::Dataset::create(file_, path, file_type, h5::Dataspace::simple(dims), &dcpl)
              .write(std::span<const std::int32_t>(values));
}

namespace {

// Chunks of this shape through these filters; optional ones where the library may not have them.
h5::PropList filtered(const h5::Extents& chunk, const std::vector<H5Builder::Filter>& filters, unsigned flags) {
    // Chunking is set first and each filter is appended in list order, which becomes the pipeline
    // order. Any failed step returns an empty property list rather than a partial one.
    h5::PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
    bool ok = dcpl && H5Pset_chunk(dcpl.id(), static_cast<int>(chunk.size()), chunk.data()) >= 0;
    for (const H5Builder::Filter& f : filters)
        ok = ok && H5Pset_filter(dcpl.id(), f.id, flags, f.values.size(), f.values.data()) >= 0;
    return ok ? std::move(dcpl) : h5::PropList();
}

}  // namespace

void H5Builder::ints_through(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                             const h5::Extents& chunk, const std::vector<Filter>& filters) {
    if (!ok_) return;
    make_parents(path);
    // The filters are mandatory here: the library passes the values through them on writing, so
    // each must be available.
    const h5::PropList dcpl = filtered(chunk, filters, H5Z_FLAG_MANDATORY);
    numbers(path, dims, values, &dcpl);
}

void H5Builder::raw_chunks(const std::string& path, const h5::Extents& dims, const h5::Extents& chunk,
                           const std::vector<Chunk>& chunks, const std::vector<Filter>& filters) {
    if (!ok_) return;
    make_parents(path);
    // Filters the library may not have are recorded all the same: the chunks are written raw.
    const h5::PropList dcpl =
        filters.empty() ? h5::PropList::chunked_deflate(chunk, 6) : filtered(chunk, filters, H5Z_FLAG_OPTIONAL);
    const h5::Dataset ds = h5::Dataset::create(file_, path, H5T_NATIVE_INT32, h5::Dataspace::simple(dims), &dcpl);
    ok_ = ds.valid();
    // Stops at the first rejected chunk. Each chunk is stored as given, with its filter_mask
    // recording which filters it skipped. With no filters given, the pipeline is the deflate
    // filter at level 6, the same level zlib_stream uses.
    for (const Chunk& c : chunks)
        ok_ = ok_ &&
              H5Dwrite_chunk(ds.id(), H5P_DEFAULT, c.filter_mask, c.offset.data(), c.bytes.size(), c.bytes.data()) >= 0;
}

void H5Builder::virtual_ints(const std::string& path, const h5::Extents& dims, const std::string& source_file,
                             const std::string& source_path) {
    if (!ok_) return;
    make_parents(path);
    const h5::PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
    const h5::Dataspace space = h5::Dataspace::simple(dims), source = h5::Dataspace::simple(dims);
    // The whole source dataset maps onto the whole of this one, both described by a simple
    // dataspace of dims, so the source must have that shape.
    ok_ = dcpl && H5Pset_virtual(dcpl.id(), space.id(), source_file.c_str(), source_path.c_str(), source.id()) >= 0 &&
          h5::Dataset::create(file_, path, H5T_NATIVE_INT32, space, &dcpl).valid();
}

void H5Builder::soft_link(const std::string& path, const std::string& target) {
    if (!ok_) return;
    make_parents(path);
    // A soft link stores its target as a path and is not resolved when created, so it may dangle.
    ok_ = H5Lcreate_soft(target.c_str(), file_.id(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT) >= 0;
}

void H5Builder::external_link(const std::string& path, const std::string& target_file, const std::string& target_path) {
    if (!ok_) return;
    make_parents(path);
    // An external link is likewise not resolved when created; the target file need not exist yet.
    ok_ = H5Lcreate_external(target_file.c_str(), target_path.c_str(), file_.id(), path.c_str(), H5P_DEFAULT,
                             H5P_DEFAULT) >= 0;
}

void H5Builder::external_ints(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                              const std::string& raw_file) {
    if (!ok_) return;
    make_parents(path);
    const h5::PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
    // The external file list gets one entry at offset 0, sized to exactly the values' bytes (6
    // values reserve 24 bytes), so the library writes the values into raw_file instead of this
    // file.
    ok_ = dcpl && H5Pset_external(dcpl.id(), raw_file.c_str(), 0, values.size() * sizeof(std::int32_t)) >= 0 &&
          h5::Dataset::create(file_, path, H5T_NATIVE_INT32, h5::Dataspace::simple(dims), &dcpl)
              .write(std::span<const std::int32_t>(values));
}

void H5Builder::floats(const std::string& path, const h5::Extents& dims, const std::vector<float>& values) {
    numbers(path, dims, values);
}

void H5Builder::doubles(const std::string& path, const h5::Extents& dims, const std::vector<double>& values) {
    numbers(path, dims, values);
}

void H5Builder::text(const std::string& path, const std::string& bytes) {
    if (!ok_) return;
    make_parents(path);
    ok_ = ok_ && h5::write_text_dataset(file_, path, bytes);
}

void H5Builder::vlen_texts(const std::string& path, const std::vector<std::string>& texts) {
    if (!ok_) return;
    make_parents(path);
    ok_ = ok_ && h5::write_vlen_text_dataset(file_, path, texts);
}

// Sets the extents and refills counts with fn, looping over frames, then tubes, with pixels
// innermost. So fn(p,t,k) lands at index ((k-1)·tubes + (t-1))·pixels + (p-1); with 2 pixels and 3
// tubes, fn(1,2,1) is at index 2.
void FacilityRun::fill_counts(int pixels, int tubes, int frames, const std::function<std::int32_t(int, int, int)>& fn) {
    nz = pixels;
    nx = tubes;
    nframes = frames;
    counts.clear();
    for (int k = 1; k <= frames; ++k)
        for (int t = 1; t <= tubes; ++t)
            for (int p = 1; p <= pixels; ++p) counts.push_back(fn(p, t, k));
}

void FacilityRun::scan_2theta(std::vector<float> two_theta, std::vector<float> monitor, std::vector<float> time,
                              bool totals) {
    // Replaces any earlier variables and series.
    variables = {"2theta", "Monitor1", "AcquisitionSpy"};
    series = {std::move(two_theta), std::move(monitor), std::move(time)};
    if (!totals) return;
    // Totals read counts in per-frame blocks of nz·nx values, so counts must already hold
    // nframes·nz·nx values (call fill_counts first). With nz=2 and nx=3, frame 0 sums counts[0..5]
    // and frame 1 sums counts[6..11].
    std::vector<float> sums(static_cast<std::size_t>(nframes), 0.0f);
    const std::size_t npix = static_cast<std::size_t>(nz * nx);
    for (std::size_t k = 0; k < sums.size(); ++k)
        for (std::size_t p = 0; p < npix; ++p) sums[k] += static_cast<float>(counts[k * npix + p]);
    variables.push_back("Multi");
    series.push_back(std::move(sums));
}

FacilityRun typical_run(const std::string& instrument, std::int32_t number) {
    FacilityRun r;
    r.instrument_name = instrument;
    r.run_number = number;
    r.wavelength = 2.52f;
    r.user = "Doe";
    r.local_contact = "Roe";
    r.end_time = "12-Mar-24 10:15:00";
    r.experiment_id = "nexus sample";
    r.setp_temperature = 10.0f;
    r.reg_temperature = 10.2f;
    r.temperature = 10.1f;
    r.data_ordering = "TopLeft_RowMajor";
    return r;
}

namespace {

// A file of the latest format (the newer chunk indexes), or of the oldest.
H5Builder run_builder(const std::string& path, FacilityRun::ChunkIndex index) {
    // btree1 keeps the default format, whose chunked datasets use the version 1 B-tree. Any other
    // index sets both format bounds to the latest, so the newer chunk indexes become possible.
    if (index == FacilityRun::ChunkIndex::btree1) return H5Builder(path);
    const h5::PropList fcpl(H5Pcreate(H5P_FILE_CREATE)), fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (fapl) H5Pset_libver_bounds(fapl.id(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    return H5Builder(path, fcpl, fapl);
}

}  // namespace

void H5Builder::indexed_ints(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                             const h5::Extents& chunk, unsigned level, std::size_t unlimited) {
    if (!ok_) return;
    make_parents(path);
    // Level 0 means unfiltered chunks, with chunking set by hand; any other level uses chunked
    // deflate.
    h5::PropList dcpl =
        level == 0 ? h5::PropList(H5Pcreate(H5P_DATASET_CREATE)) : h5::PropList::chunked_deflate(chunk, level);
    if (level == 0 && H5Pset_chunk(dcpl.id(), static_cast<int>(chunk.size()), chunk.data()) < 0) dcpl = h5::PropList();
    h5::Extents most = dims;
    // The maximum extents copy dims, with the first `unlimited` of them made unlimited; dims
    // {4,8,16} with unlimited 1 gives {unlimited,8,16}. In a latest-format file these maxima
    // decide which chunk index the library uses.
    for (std::size_t d = 0; d < unlimited && d < most.size(); ++d) most[d] = H5S_UNLIMITED;
    const h5::Dataspace space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), most.data()));
    ok_ = h5::Dataset::create(file_, path, H5T_NATIVE_INT32, space, &dcpl).write(std::span<const std::int32_t>(values));
}

bool write_facility_run(const std::string& path, const FacilityRun& run) {
    H5Builder b = run_builder(path, run.chunk_index);
    const std::string grp = "entry0/instrument/";
    if (run.instrument_name) b.text(grp + "name", *run.instrument_name);
    if (run.run_number) b.int_value("entry0/run_number", *run.run_number);
    if (run.wavelength) b.float_value("entry0/wavelength", *run.wavelength);
    if (run.user) b.text("entry0/user/name", *run.user);
    if (run.local_contact) b.text("entry0/user/namelocalcontact", *run.local_contact);
    if (run.end_time) b.text("entry0/end_time", *run.end_time);
    if (run.experiment_id) b.text("entry0/experiment_identifier", *run.experiment_id);
    if (run.setp_temperature) b.float_value("entry0/sample/setp_temperature", *run.setp_temperature);
    if (run.reg_temperature) b.float_value("entry0/sample/reg_temperature", *run.reg_temperature);
    if (run.temperature) b.float_value("entry0/sample/temperature", *run.temperature);
    if (run.field) b.float_value("entry0/sample/field", *run.field);
    if (run.mode) b.int_value(grp + "SingleCrystalSettings/mode", *run.mode);
    if (run.data_ordering) b.text(grp + "Detector/data_ordering", *run.data_ordering);
    if (run.reflection)
        b.floats(grp + "SingleCrystalSettings/actual_reflection", {3},
                 std::vector<float>(run.reflection->begin(), run.reflection->end()));
    if (run.orientation)
        b.floats(grp + "SingleCrystalSettings/orientation_matrix", {3, 3},
                 std::vector<float>(run.orientation->begin(), run.orientation->end()));

    const hsize_t nz = static_cast<hsize_t>(run.nz), nx = static_cast<hsize_t>(run.nx);
    const hsize_t nf = static_cast<hsize_t>(run.nframes);
    // Counts given as stored chunks, or kept elsewhere through a link, take no values here.
    std::vector<std::int32_t> counts = run.counts;
    // Counts are supplied by this file only when kept here or in external raw storage. Raw chunks,
    // virtual datasets and external links bring their own.
    const bool values_here = !run.raw_chunks && run.counts_kept != FacilityRun::Kept::virtual_dataset &&
                             run.counts_kept != FacilityRun::Kept::external_link;
    // Empty counts become nz·nx·nf zeros, e.g. 16·8·4 = 512 values.
    if (counts.empty() && values_here) counts.assign(static_cast<std::size_t>(nz * nx * nf), 0);
    const bool indexed = run.chunk_index != FacilityRun::ChunkIndex::btree1;
    // A chunk shape exists only when deflating, or when a newer index comes with counts_chunk, and
    // every extent is positive. It defaults to one frame, {1, nx, nz}. Otherwise the shape is
    // empty.
    const h5::Extents chunk = (run.deflate > 0 || (indexed && run.counts_chunk)) && nf > 0 && nx > 0 && nz > 0
                                  ? run.counts_chunk.value_or(h5::Extents{1, nx, nz})
                                  : h5::Extents{};
    const std::string counts_path =
        run.raw ? "entry0/data_scan/detector_data/data_raw" : "entry0/data_scan/detector_data/data";
    // Dimensions are {frames, tubes, pixels}, slowest first, which matches the pixel-fastest order
    // of counts.
    switch (run.counts_kept) {
        case FacilityRun::Kept::here:
            // Branches are tried in this order: raw chunks, library filters, newer chunk index,
            // non-native stored type, then plain or deflated ints. The enum value minus one gives
            // the unlimited extents: fixed_array 0, extensible_array 1, btree2 2.
            if (run.raw_chunks)
                b.raw_chunks(counts_path, {nf, nx, nz}, {1, nx, nz}, *run.raw_chunks, run.raw_filters);
            else if (!run.counts_filters.empty())
                b.ints_through(counts_path, {nf, nx, nz}, counts, {1, nx, nz}, run.counts_filters);
            else if (indexed && !chunk.empty())
                b.indexed_ints(counts_path, {nf, nx, nz}, counts, chunk, run.deflate,
                               static_cast<std::size_t>(run.chunk_index) - 1);
            else if (run.counts_type != H5T_NATIVE_INT32)
                b.ints_as(counts_path, {nf, nx, nz}, counts, run.counts_type, chunk, run.deflate);
            else
                b.ints(counts_path, {nf, nx, nz}, counts, chunk, run.deflate);
            break;
        case FacilityRun::Kept::virtual_dataset:
            // The source dataset is expected at the same path inside counts_source.
            b.virtual_ints(counts_path, {nf, nx, nz}, run.counts_source, counts_path);
            break;
        case FacilityRun::Kept::external_link:
            b.external_link(counts_path, run.counts_source, counts_path);
            break;
        case FacilityRun::Kept::external_storage:
            b.external_ints(counts_path, {nf, nx, nz}, counts, run.counts_source);
            break;
    }

    // Names are written as variable-length strings, each flagged 1 as scanned. The series are
    // joined row after row into an {nvar, nf} table, so 3 variables over 5 frames take 15 floats.
    if (!run.variables.empty()) {
        const std::string sv = "entry0/data_scan/scanned_variables/";
        const hsize_t nvar = run.variables.size();
        b.vlen_texts(sv + "variables_names/name", run.variables);
        b.ints(sv + "variables_names/scanned", {nvar}, std::vector<std::int32_t>(run.variables.size(), 1));
        std::vector<float> table;
        for (const auto& s : run.series) table.insert(table.end(), s.begin(), s.end());
        b.floats(sv + "data", {nvar, nf}, table);
    }
    // Motor names are placed into the path as they are, so a name containing a slash creates
    // nested groups.
    for (const auto& [motor, value] : run.motor_values) b.float_value(grp + motor + "/value", value);
    if (run.virtual_cgap) b.float_value(grp + "Detector/virtual_cgap", *run.virtual_cgap);
    return b.close();
}

bool write_mantid_calibration(const std::string& path, int ndet, int npoints, const std::vector<float>& values,
                              const std::string& dataset) {
    H5Builder b(path);
    b.floats(dataset, {static_cast<hsize_t>(ndet), static_cast<hsize_t>(npoints)}, values);
    return b.close();
}

FileBytes::FileBytes(const std::string& file) : path(file) {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileBytes::save() const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Success follows the stream state after flushing, so a failed open or write returns false.
    return static_cast<bool>(out.flush());
}

std::size_t FileBytes::find(std::string_view pattern, std::size_t from) const { return bytes.find(pattern, from); }

std::uint64_t FileBytes::get(std::size_t offset, std::size_t width) const {
    std::uint64_t v = 0;
    // Reads from the highest byte down, shifting each one in below the others: bytes 34 12 with
    // width 2 give 0x1234. bytes.at throws std::out_of_range past the end.
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}

void FileBytes::set(std::size_t offset, std::size_t width, std::uint64_t value) {
    // The inverse of get, writing the low byte first: set(o, 2, 0x1234) stores 34 then 12. Higher
    // bytes of value beyond `width` are dropped.
    for (std::size_t i = 0; i < width; ++i, value >>= 8) bytes.at(offset + i) = static_cast<char>(value & 0xff);
}

std::string u64_bytes(const std::vector<std::uint64_t>& values) {
    std::string out;
    for (std::uint64_t v : values)
        for (int i = 0; i < 8; ++i, v >>= 8) out += static_cast<char>(v & 0xff);
    return out;
}

std::optional<std::uint64_t> object_header_address(const std::string& path, const std::string& object) {
    h5::silence_errors();
    const h5::File file = h5::open_readonly(path);
    H5O_info_t info{};
    // Only the basic object information is requested, and it includes the header address.
    if (!file || H5Oget_info_by_name2(file.id(), object.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
        return std::nullopt;
    return info.addr;
}

std::optional<std::uint64_t> dataset_values_address(const std::string& path, const std::string& dataset) {
    h5::silence_errors();
    const h5::File file = h5::open_readonly(path);
    const h5::Dataset ds = h5::open_dataset(file, dataset);
    // H5Dget_offset gives an address only for values stored contiguously. Chunked, compact or
    // unallocated datasets give HADDR_UNDEF, hence nullopt.
    const haddr_t addr = ds ? H5Dget_offset(ds.id()) : HADDR_UNDEF;
    if (addr == HADDR_UNDEF) return std::nullopt;
    return addr;
}

std::size_t header_message(const FileBytes& f, std::uint64_t header, unsigned type) {
    // Messages follow the 16-byte prefix: type (2 bytes), size (2), flags (1), 3 reserved, then the data.
    const std::uint64_t end = header + 16 + f.get(header + 8, 4);
    // Each step skips the 8-byte message header plus that message's data size. A message header
    // that would cross the end stops the scan. Only this one header block is searched.
    for (std::uint64_t at = header + 16; at + 8 <= end; at += 8 + f.get(at + 2, 2))
        if (f.get(at, 2) == type) return static_cast<std::size_t>(at);
    return std::string::npos;
}

std::string int32_bytes(const std::vector<std::int32_t>& values) {
    std::string out(values.size() * sizeof(std::int32_t), '\0');
    // Copies the native byte order. The empty check keeps memcpy away from a vector with no data.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::string zlib_stream(std::string_view bytes) {
    // Level 6, the same deflate level raw_chunks uses by default.
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_zlib_compress_bound(c, bytes.size()), '\0');
    // The buffer is sized to the compression bound and then trimmed to the stream's length. A zero
    // return leaves it empty.
    out.resize(libdeflate_zlib_compress(c, bytes.data(), bytes.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

}  // namespace harvo::fixtures
