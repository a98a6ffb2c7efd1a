#include "support/nexus_writer.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace harvo::fixtures {

H5Builder::H5Builder(const std::string& path) {
    h5::silence_errors();
    file_ = h5::File::create(path);
    ok_ = file_.valid();
}

bool H5Builder::close() {
    ok_ = file_.close() && ok_;
    return ok_;
}

void H5Builder::make_parents(const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (!h5::Group::open(file_, parent)) group(parent);
    }
}

void H5Builder::group(const std::string& path) {
    if (!ok_) return;
    make_parents(path);
    ok_ = ok_ && h5::Group::create(file_, path).valid();
}

template <class T>
void H5Builder::numbers(const std::string& path, const h5::Extents& dims, const std::vector<T>& values,
                        const h5::PropList* dcpl) {
    if (!ok_) return;
    make_parents(path);
    ok_ = ok_ && h5::write_dataset(file_, path, dims, std::span<const T>(values), dcpl);
}

void H5Builder::ints(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                     const h5::Extents& chunk, unsigned level) {
    if (chunk.empty()) return numbers(path, dims, values);
    const h5::PropList dcpl = h5::PropList::chunked_deflate(chunk, level);
    numbers(path, dims, values, &dcpl);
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
    variables = {"2theta", "Monitor1", "AcquisitionSpy"};
    series = {std::move(two_theta), std::move(monitor), std::move(time)};
    if (!totals) return;
    std::vector<float> sums(static_cast<std::size_t>(nframes), 0.0f);
    const std::size_t npix = static_cast<std::size_t>(nz * nx);
    for (std::size_t k = 0; k < sums.size(); ++k)
        for (std::size_t p = 0; p < npix; ++p) sums[k] += static_cast<float>(counts[k * npix + p]);
    variables.push_back("Multi");
    series.push_back(std::move(sums));
}

bool write_facility_run(const std::string& path, const FacilityRun& run) {
    H5Builder b(path);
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
    std::vector<std::int32_t> counts = run.counts;
    if (counts.empty()) counts.assign(static_cast<std::size_t>(nz * nx * nf), 0);
    const h5::Extents chunk = run.deflate > 0 && nf > 0 && nx > 0 && nz > 0 ? h5::Extents{1, nx, nz} : h5::Extents{};
    b.ints(run.raw ? "entry0/data_scan/detector_data/data_raw" : "entry0/data_scan/detector_data/data", {nf, nx, nz},
           counts, chunk, run.deflate);

    if (!run.variables.empty()) {
        const std::string sv = "entry0/data_scan/scanned_variables/";
        const hsize_t nvar = run.variables.size();
        b.vlen_texts(sv + "variables_names/name", run.variables);
        b.ints(sv + "variables_names/scanned", {nvar}, std::vector<std::int32_t>(run.variables.size(), 1));
        std::vector<float> table;
        for (const auto& s : run.series) table.insert(table.end(), s.begin(), s.end());
        b.floats(sv + "data", {nvar, nf}, table);
    }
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
    return static_cast<bool>(out.flush());
}

std::size_t FileBytes::find(std::string_view pattern, std::size_t from) const { return bytes.find(pattern, from); }

std::uint64_t FileBytes::get(std::size_t offset, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}

void FileBytes::set(std::size_t offset, std::size_t width, std::uint64_t value) {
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
    const h5::File file = h5::File::open_readonly(path);
    H5O_info_t info{};
    if (!file || H5Oget_info_by_name2(file.id(), object.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
        return std::nullopt;
    return info.addr;
}

std::optional<std::uint64_t> dataset_values_address(const std::string& path, const std::string& dataset) {
    h5::silence_errors();
    const h5::File file = h5::File::open_readonly(path);
    const h5::Dataset ds = h5::Dataset::open(file, dataset);
    const haddr_t addr = ds ? H5Dget_offset(ds.id()) : HADDR_UNDEF;
    if (addr == HADDR_UNDEF) return std::nullopt;
    return addr;
}

}  // namespace harvo::fixtures
