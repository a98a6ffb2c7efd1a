#include "nexus/h5_handles.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace harvo::h5 {

namespace {

// The most the library keeps on its free lists of each kind: of regular
// records, of arrays, and of blocks (the factories' lists, for the records
// of the newer chunk indexes, keep as much as those of blocks); each list
// keeps half of that, but one list of records, which keeps the whole.
constexpr int kRegularLists = 1 << 20;
constexpr int kArrayLists = 128 << 10;
constexpr int kBlockLists = 256 << 10;

}  // namespace

bool open_library() {
    if (H5open() < 0) return false;
    // The library keeps what it frees on free lists of its own, for the next
    // block of that kind; by default up to 37 MiB of them, which no sound
    // file's work comes near and which the reader's room of the library's
    // work (nexus/reader_protocol.h) does not hold. Here they keep at most
    // 1.6 MiB in all: the record of a file's cache of structures (half a
    // megabyte, made at every open: kept, it is not made again from fresh
    // pages), and a little of each other kind (the blocks of the few
    // structures a bounded cache holds come and go one by one).
    static const bool limits = H5set_free_list_limits(kRegularLists, kRegularLists, kArrayLists, kArrayLists / 2,
                                                      kBlockLists, kBlockLists / 2) >= 0;
    return limits;
}

bool silence_errors() { return H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0; }

ErrorSilencer::ErrorSilencer() {
    saved_ = H5Eget_auto2(H5E_DEFAULT, &func_, &data_) >= 0;
    silence_errors();
}

ErrorSilencer::~ErrorSilencer() {
    if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, data_);
}

// ---------------------------------------------------------------- Dataspace

Dataspace Dataspace::simple(const Extents& dims) {
    if (dims.empty()) return Dataspace(H5Screate(H5S_SCALAR));
    return Dataspace(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
}

std::optional<Extents> Dataspace::extents() const {
    if (!valid()) return std::nullopt;
    const H5S_class_t kind = H5Sget_simple_extent_type(id());
    if (kind == H5S_SCALAR) return Extents{};
    if (kind != H5S_SIMPLE) return std::nullopt;
    const int rank = H5Sget_simple_extent_ndims(id());
    if (rank < 0) return std::nullopt;
    Extents dims(static_cast<std::size_t>(rank)), most(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(id(), dims.data(), most.data()) < 0) return std::nullopt;
    // The library never stores an extent beyond its maximum; such a dataspace is damaged.
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (most[i] != H5S_UNLIMITED && dims[i] > most[i]) return std::nullopt;
    return dims;
}

// ----------------------------------------------------------------- Datatype

Datatype Datatype::fixed_string(std::size_t n) {
    Datatype t(H5Tcopy(H5T_C_S1));
    if (!t || H5Tset_size(t.id(), n) < 0 || H5Tset_strpad(t.id(), H5T_STR_SPACEPAD) < 0) return Datatype();
    return t;
}

Datatype Datatype::vlen_string() {
    Datatype t(H5Tcopy(H5T_C_S1));
    if (!t || H5Tset_size(t.id(), H5T_VARIABLE) < 0 || H5Tset_strpad(t.id(), H5T_STR_NULLPAD) < 0) return Datatype();
    return t;
}

H5T_class_t Datatype::type_class() const { return valid() ? H5Tget_class(id()) : H5T_NO_CLASS; }

std::size_t Datatype::size() const { return valid() ? H5Tget_size(id()) : 0; }

bool Datatype::is_variable_string() const { return valid() && H5Tis_variable_str(id()) > 0; }

// ----------------------------------------------------------------- PropList

PropList PropList::chunked_deflate(const Extents& chunk, unsigned level) {
    PropList p(H5Pcreate(H5P_DATASET_CREATE));
    if (!p || H5Pset_chunk(p.id(), static_cast<int>(chunk.size()), chunk.data()) < 0 ||
        H5Pset_deflate(p.id(), level) < 0)
        return PropList();
    return p;
}

// ------------------------------------------------------------- File, Group

File File::create(const std::string& path) {
    return File(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
}

File File::create_in_memory(const std::string& name) {
    const PropList fapl(H5Pcreate(H5P_FILE_ACCESS));
    constexpr std::size_t kIncrement = 1 << 20;
    if (!fapl || H5Pset_fapl_core(fapl.id(), kIncrement, false) < 0) return File();
    return File(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.id()));
}

std::optional<std::vector<char>> File::image() const {
    if (!valid() || H5Fflush(id(), H5F_SCOPE_GLOBAL) < 0) return std::nullopt;
    const ssize_t size = H5Fget_file_image(id(), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (H5Fget_file_image(id(), bytes.data(), bytes.size()) != size) return std::nullopt;
    return bytes;
}

std::uint64_t File::size() const {
    hsize_t n = 0;
    return valid() && H5Fget_filesize(id(), &n) >= 0 ? n : 0;
}

Group Group::create(const File& file, const std::string& path) {
    return Group(H5Gcreate2(file.id(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
}

// ------------------------------------------------------------------ Dataset

Dataset Dataset::create(const File& file, const std::string& path, hid_t type, const Dataspace& space,
                        const PropList* dcpl) {
    if (!file || type < 0 || !space) return Dataset();
    const hid_t plist = dcpl ? dcpl->id() : H5P_DEFAULT;
    if (dcpl && !*dcpl) return Dataset();
    return Dataset(H5Dcreate2(file.id(), path.c_str(), type, space.id(), H5P_DEFAULT, plist, H5P_DEFAULT));
}

Dataset Dataset::create(const File& file, const std::string& path, const Datatype& type, const Dataspace& space,
                        const PropList* dcpl) {
    if (!type) return Dataset();
    return create(file, path, type.id(), space, dcpl);
}

Dataspace Dataset::space() const { return Dataspace(valid() ? H5Dget_space(id()) : H5I_INVALID_HID); }

Datatype Dataset::type() const { return Datatype(valid() ? H5Dget_type(id()) : H5I_INVALID_HID); }

std::optional<Extents> Dataset::extents() const { return space().extents(); }

std::optional<std::size_t> Dataset::element_count(const Extents& dims) {
    std::size_t n = 1;
    for (const hsize_t d : dims) {
        if (d == 0) return std::size_t{0};
        if (d > kMaxElements || n > kMaxElements / d) return std::nullopt;
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

bool Dataset::write_raw(const void* values, std::size_t count, hid_t memtype) const {
    const auto dims = extents();
    if (!dims || element_count(*dims) != count) return false;
    if (count == 0) return true;
    return H5Dwrite(id(), memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0;
}

bool Dataset::write_string(std::string_view text) const {
    const Datatype t = type();
    if (t.type_class() != H5T_STRING || t.is_variable_string() || t.size() == 0) return false;
    std::string buffer(t.size(), ' ');
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size()));
    return write_raw(buffer.data(), 1, t.id());
}

bool Dataset::write_vlen_strings(const std::vector<std::string>& texts) const {
    const Datatype mem = Datatype::vlen_string();
    if (!mem) return false;
    std::vector<const char*> ptrs;
    ptrs.reserve(texts.size());
    for (const auto& s : texts) ptrs.push_back(s.c_str());
    return write_raw(ptrs.data(), ptrs.size(), mem.id());
}

bool write_text_dataset(const File& file, const std::string& path, std::string_view bytes) {
    if (bytes.empty()) return false;
    return Dataset::create(file, path, Datatype::fixed_string(bytes.size()), Dataspace::simple({1}))
        .write_string(bytes);
}

bool write_vlen_text_dataset(const File& file, const std::string& path, const std::vector<std::string>& texts) {
    return Dataset::create(file, path, Datatype::vlen_string(), Dataspace::simple({texts.size()}))
        .write_vlen_strings(texts);
}

}  // namespace harvo::h5
