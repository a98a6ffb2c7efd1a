// Writes NeXus (HDF5) files from in-memory values, so that tests and data
// generators need no binary fixtures: facility-layout run files, Mantid
// calibration files, and any odd dataset through the path-level builder.
// Free of any test framework.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/h5_read.h"

namespace harvo::fixtures {

// The group at path, when the file has one there.
inline h5::Group open_group(const h5::File& file, const std::string& path) {
    return h5::Group(H5Gopen2(file.id(), path.c_str(), H5P_DEFAULT));
}

// Creates (or replaces) one HDF5 file and writes datasets by path, creating
// the groups on the way. ok() tells whether every step so far succeeded.
class H5Builder {
  public:
    explicit H5Builder(const std::string& path);
    // A file whose first `user_block` bytes (a power of two from 512) are left to its user.
    H5Builder(const std::string& path, hsize_t user_block);
    // A file made with these creation and access properties.
    H5Builder(const std::string& path, const h5::PropList& fcpl, const h5::PropList& fapl);
    bool ok() const { return ok_; }
    // Closes the file; false when any step failed.
    bool close();

    void group(const std::string& path);
    // With a chunk shape (slowest first) the values are stored in such chunks, deflated at `level`.
    void ints(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
              const h5::Extents& chunk = {}, unsigned level = 0);
    void floats(const std::string& path, const h5::Extents& dims, const std::vector<float>& values);
    void doubles(const std::string& path, const h5::Extents& dims, const std::vector<double>& values);
    void int_value(const std::string& path, std::int32_t v) { ints(path, {1}, {v}); }
    void float_value(const std::string& path, float v) { floats(path, {1}, {v}); }
    // One fixed-length string of exactly these bytes (NULs included), shape [1].
    void text(const std::string& path, const std::string& bytes);
    void vlen_texts(const std::string& path, const std::vector<std::string>& texts);

    // Integers stored as `file_type` (converted by the library on writing),
    // in chunks of the given shape deflated at `level` when a shape is given
    // (kNoFilter: chunks without a filter).
    static constexpr unsigned kNoFilter = ~0u;
    void ints_as(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                 hid_t file_type, const h5::Extents& chunk = {}, unsigned level = 0);
    // Integers in chunks of `chunk`, deflated at `level` (0: unfiltered), the
    // first `unlimited` extents unlimited: in a file of the latest format the
    // library indexes them by a fixed array (none unlimited), an extensible
    // array (one) or a version 2 B-tree (two).
    void indexed_ints(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                      const h5::Extents& chunk, unsigned level, std::size_t unlimited);
    // Integers in chunks of `chunk` written through these filters by the library.
    struct Filter;
    void ints_through(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                      const h5::Extents& chunk, const std::vector<Filter>& filters);
    // One stored chunk, given as the file is to hold it.
    struct Chunk {
        h5::Extents offset;             // of its first value, slowest first
        std::uint32_t filter_mask = 0;  // bit 0 set: stored without the deflate filter
        std::string bytes;
    };
    // A stage of a filter pipeline: the filter's number and its values.
    struct Filter {
        static Filter shuffle() { return {H5Z_FILTER_SHUFFLE, {}}; }
        static Filter deflate(unsigned level) { return {H5Z_FILTER_DEFLATE, {level}}; }
        static Filter fletcher32() { return {H5Z_FILTER_FLETCHER32, {}}; }
        H5Z_filter_t id;
        std::vector<unsigned> values;
    };
    // A dataset of 32-bit integers in chunks of `chunk` with these filters
    // (the deflate filter when none are given), each chunk of `chunks`
    // written raw as it is given; the others are never written.
    void raw_chunks(const std::string& path, const h5::Extents& dims, const h5::Extents& chunk,
                    const std::vector<Chunk>& chunks, const std::vector<Filter>& filters = {});
    // A virtual dataset of 32-bit integers mapped whole onto the dataset at
    // source_path of source_file ("." for this file).
    void virtual_ints(const std::string& path, const h5::Extents& dims, const std::string& source_file,
                      const std::string& source_path);
    // n attributes of `values` integers each on the object at path, which make its header grow.
    void attributes(const std::string& path, int n, hsize_t values = 1);
    // A soft link at path to target (a path in this file).
    void soft_link(const std::string& path, const std::string& target);
    // An external link at path to target_path of target_file.
    void external_link(const std::string& path, const std::string& target_file, const std::string& target_path);
    // 32-bit integers whose bytes the library keeps in the file raw_file.
    void external_ints(const std::string& path, const h5::Extents& dims, const std::vector<std::int32_t>& values,
                       const std::string& raw_file);

  private:
    void make_parents(const std::string& path);
    template <class T>
    void numbers(const std::string& path, const h5::Extents& dims, const std::vector<T>& values,
                 const h5::PropList* dcpl = nullptr);

    h5::File file_;
    bool ok_ = false;
};

// One run in the facility's layout. Items left empty (std::nullopt) are not written.
struct FacilityRun {
    std::optional<std::string> instrument_name = std::string("k7n");  // entry0/instrument/name
    std::optional<std::int32_t> run_number;
    std::optional<float> wavelength;
    std::optional<std::string> user;
    std::optional<std::string> local_contact;
    std::optional<std::string> end_time;
    std::optional<std::string> experiment_id;
    std::optional<float> setp_temperature;
    std::optional<float> reg_temperature;
    std::optional<float> temperature;
    std::optional<float> field;
    std::optional<std::int32_t> mode;                 // SingleCrystalSettings/mode
    std::optional<std::string> data_ordering;         // Detector/data_ordering
    std::optional<std::array<float, 3>> reflection;   // SingleCrystalSettings/actual_reflection
    std::optional<std::array<float, 9>> orientation;  // SingleCrystalSettings/orientation_matrix, [3][3]

    // Counts (nz, nx, nframes), nz fastest; empty: all zero.
    int nz = 0, nx = 0, nframes = 0;
    std::vector<std::int32_t> counts;
    bool raw = false;  // counts in data_raw instead of data
    // Above 0: counts stored in chunks of one frame, deflated at this level.
    unsigned deflate = 0;
    // With deflate: chunks of this shape (slowest first) instead of one frame.
    std::optional<h5::Extents> counts_chunk;
    // The type the counts are stored as.
    hid_t counts_type = H5T_NATIVE_INT32;
    // The index of chunked counts: the oldest layout's B-tree, or (in a file
    // of the latest format) a fixed array, an extensible array (frames
    // unlimited) or a version 2 B-tree (frames and tubes unlimited). With
    // deflate 0 and counts_chunk given, the chunks are stored unfiltered.
    enum class ChunkIndex { btree1, fixed_array, extensible_array, btree2 };
    ChunkIndex chunk_index = ChunkIndex::btree1;
    // Counts stored as these chunks, raw (chunks of one frame, deflate
    // filter); counts and deflate are then not used.
    std::optional<std::vector<H5Builder::Chunk>> raw_chunks;
    // The pipeline of those chunks; empty: the deflate filter.
    std::vector<H5Builder::Filter> raw_filters;
    // Counts written by the library through these filters, in chunks of one frame.
    std::vector<H5Builder::Filter> counts_filters;
    // Where the counts are kept: in the run file, or through a virtual
    // dataset, an external link or external raw storage naming counts_source
    // (the counts dataset of another run file for the first two, the file of
    // the raw bytes for the last).
    enum class Kept { here, virtual_dataset, external_link, external_storage };
    Kept counts_kept = Kept::here;
    std::string counts_source;

    // Scanned variables: names and one series of nframes values each; the
    // table is written when there is at least one name.
    std::vector<std::string> variables;
    std::vector<std::vector<float>> series;
    // Value datasets of motors, entry0/instrument/<motor>/value.
    std::map<std::string, float> motor_values;
    std::optional<float> virtual_cgap;  // Detector/virtual_cgap

    // Counts of nz x nx pixels over nframes frames, counts(pixel, tube, frame)
    // counted from 1, the pixel fastest.
    void fill_counts(int pixels, int tubes, int frames, const std::function<std::int32_t(int, int, int)>& counts);
    // A 2theta scan: the per-frame 2theta, monitor and time as "2theta",
    // "Monitor1" and "AcquisitionSpy", and with `totals` each frame's sum of
    // the counts as "Multi".
    void scan_2theta(std::vector<float> two_theta, std::vector<float> monitor, std::vector<float> time,
                     bool totals = false);
};

// A typical run of the instrument, numbered `number`, described as the
// facility describes one: wavelength 2.52, user "Doe", local contact "Roe",
// ended "12-Mar-24 10:15:00", experiment "nexus sample", the sample at 10.1 K
// (set to 10.0, regulated at 10.2), data ordered "TopLeft_RowMajor". No counts
// yet; a test changes what it is about.
FacilityRun typical_run(const std::string& instrument, std::int32_t number);

bool write_facility_run(const std::string& path, const FacilityRun& run);

// A Mantid calibration: values (npoints fastest, then detectors) in a
// dataset [ndet][npoints] at the given path.
bool write_mantid_calibration(const std::string& path, int ndet, int npoints, const std::vector<float>& values,
                              const std::string& dataset = "mantid_workspace_1/workspace/values");

// The bytes of a written file, to damage at known places and write back.
struct FileBytes {
    explicit FileBytes(const std::string& path);
    // Writes the bytes back over the file; false on failure.
    bool save() const;
    // Offset of the first occurrence of pattern at or after `from`; std::string::npos when none.
    std::size_t find(std::string_view pattern, std::size_t from = 0) const;
    // Little-endian unsigned numbers of `width` bytes (at most 8) at an offset.
    std::uint64_t get(std::size_t offset, std::size_t width) const;
    void set(std::size_t offset, std::size_t width, std::uint64_t value);

    std::string path;
    std::string bytes;  // empty when the file could not be read
};

// Little-endian bytes of 64-bit numbers, as HDF5 stores extents and lengths.
std::string u64_bytes(const std::vector<std::uint64_t>& values);

// Where an object of a file lies, as offsets into a file without a user block
// (such as the writers above make): its object header (the root group is
// "/"), and the stored values of a dataset kept in one piece; nullopt when the
// file or the object cannot be opened.
std::optional<std::uint64_t> object_header_address(const std::string& path, const std::string& object);
std::optional<std::uint64_t> dataset_values_address(const std::string& path, const std::string& dataset);
// The offset of the first message of this type in the (version 1) object
// header at `header`, pointing at the message's own header (type, size,
// flags); std::string::npos when there is none.
std::size_t header_message(const FileBytes& f, std::uint64_t header, unsigned type);

// The bytes of 32-bit integers as a little-endian machine stores them.
std::string int32_bytes(const std::vector<std::int32_t>& values);
// A zlib stream (as the deflate filter stores a chunk) of these bytes.
std::string zlib_stream(std::string_view bytes);

}  // namespace harvo::fixtures
