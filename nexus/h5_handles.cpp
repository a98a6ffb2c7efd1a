#include "nexus/h5_handles.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/text_files.h"

namespace harvo::h5 {

bool open_library() {
    if (H5open() < 0) return false;
    // Every file open makes a metadata cache whose large record the library
    // takes from its own free list of records, and clears. With the default
    // limit of that list (64 KiB) the record goes back to the system at each
    // close and comes back as fresh pages at the next open, which costs more
    // than reading a small file. The list keeps up to 2 MiB (4 MiB for all
    // such lists); the other lists keep their default limits.
    static const bool limits = H5set_free_list_limits(4 << 20, 2 << 20, 4 << 20, 256 << 10, 16 << 20, 1 << 20) >= 0;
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

bool Datatype::is_number() const {
    const H5T_class_t cls = type_class();
    if (cls != H5T_INTEGER && cls != H5T_FLOAT) return false;
    // The bits of a value must lie inside its bytes: conversions read them where the type says.
    const std::size_t bytes = size();
    const std::size_t precision = H5Tget_precision(id());
    const int offset = H5Tget_offset(id());
    if (bytes == 0 || bytes > kMaxNumberSize || precision == 0 || offset < 0 ||
        static_cast<std::size_t>(offset) + precision > 8 * bytes)
        return false;
    if (cls == H5T_INTEGER) return true;
    std::size_t sign = 0, exp_pos = 0, exp_size = 0, man_pos = 0, man_size = 0;
    if (H5Tget_fields(id(), &sign, &exp_pos, &exp_size, &man_pos, &man_size) < 0) return false;
    const auto inside = [precision](std::size_t pos, std::size_t n) {
        return pos <= precision && n <= precision - pos;
    };
    return sign < precision && exp_size > 0 && man_size > 0 && inside(exp_pos, exp_size) && inside(man_pos, man_size);
}

// ----------------------------------------------------------------- PropList

PropList PropList::chunked_deflate(const Extents& chunk, unsigned level) {
    PropList p(H5Pcreate(H5P_DATASET_CREATE));
    if (!p || H5Pset_chunk(p.id(), static_cast<int>(chunk.size()), chunk.data()) < 0 ||
        H5Pset_deflate(p.id(), level) < 0)
        return PropList();
    return p;
}

// ------------------------------------------------------------- File, Group

File File::open_readonly(const std::string& path, hid_t access) {
    // The library's open of a FIFO waits for a writer for ever.
    if (file_kind(path) != FileKind::regular) return File();
    return File(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access));
}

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

Group Group::open(const File& file, const std::string& path) {
    return Group(H5Gopen2(file.id(), path.c_str(), H5P_DEFAULT));
}

// ------------------------------------------------------------------ Dataset

namespace {

// Counts the external links met on the way to an object and refuses to follow them.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void* met) {
    ++*static_cast<int*>(met);
    return -1;
}

}  // namespace

PropList PropList::refusing_external_links(int& met) {
    PropList dapl(H5Pcreate(H5P_DATASET_ACCESS));
    if (!dapl || H5Pset_elink_cb(dapl.id(), refuse_external_link, &met) < 0) return PropList();
    return dapl;
}

DatasetLookup Dataset::lookup(const File& file, const std::string& path) {
    int external = 0;
    const PropList dapl = PropList::refusing_external_links(external);
    return lookup(file, path, dapl, external);
}

DatasetLookup Dataset::lookup(const File& file, const std::string& path, const PropList& access, const int& met) {
    DatasetLookup r;
    if (!file || !access) return r;
    const int before = met;
    Dataset ds(H5Dopen2(file.id(), path.c_str(), access.id()));
    if (!ds) {
        if (met != before) r.way = DatasetLookup::Way::outside;
        return r;
    }
    // Only numbers and texts are read; any other type is no item of a run.
    const H5T_class_t cls = ds.type().type_class();
    if (cls != H5T_INTEGER && cls != H5T_FLOAT && cls != H5T_STRING) return r;
    r.dataset = std::move(ds);
    r.way = DatasetLookup::Way::found;
    return r;
}

Dataset Dataset::open(const File& file, const std::string& path) { return std::move(lookup(file, path).dataset); }

bool Dataset::linked(const File& file, const std::string& path) {
    if (!file) return false;
    // Every link on the way must exist before the next is asked for.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (H5Lexists(file.id(), path.substr(0, slash).c_str(), H5P_DEFAULT) <= 0) return false;
    return H5Lexists(file.id(), path.c_str(), H5P_DEFAULT) > 0;
}

bool Dataset::exists(const File& file, const std::string& path) {
    if (!linked(file, path)) return false;
    H5O_info_t info{};
    return H5Oget_info_by_name2(file.id(), path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0 &&
           info.type == H5O_TYPE_DATASET;
}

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

bool Dataset::holds_numbers(const Extents& expected) const {
    const Datatype t = type();
    if (!t.is_number()) return false;
    const auto dims = extents();
    const auto n = element_count(expected);
    return dims && *dims == expected && n && stores(*n, t.size());
}

bool Dataset::stores(std::size_t n, std::size_t element_size) const {
    if (element_size != 0 && n > std::numeric_limits<hsize_t>::max() / element_size) return false;
    // Stored in one piece at a place of the file: exactly the bytes the values take.
    if (valid() && H5Dget_offset(id()) != HADDR_UNDEF)
        return H5Dget_storage_size(id()) == static_cast<hsize_t>(n) * element_size;
    const PropList dcpl(valid() ? H5Dget_create_plist(id()) : H5I_INVALID_HID);
    if (!dcpl) return false;
    const H5D_layout_t layout = H5Pget_layout(dcpl.id());
    H5D_space_status_t status{};
    if (!valid() || H5Dget_space_status(id(), &status) < 0) return false;
    const hsize_t stored = H5Dget_storage_size(id());
    if (element_size != 0 && n > std::numeric_limits<hsize_t>::max() / element_size) return false;
    const hsize_t needed = static_cast<hsize_t>(n) * element_size;
    switch (layout) {
        case H5D_CONTIGUOUS:
            // Never written: the library gives fill values without reading.
            return status == H5D_SPACE_STATUS_NOT_ALLOCATED || stored == needed;
        case H5D_COMPACT:
            return stored == needed;
        case H5D_CHUNKED:  // chunks may be compressed, or never written and read as fill values
        case H5D_VIRTUAL:  // the values live in other datasets
            return true;
        default:
            return false;
    }
}

bool Dataset::read_numbers(void* out, std::size_t capacity, hid_t memtype, const Extents& expected) const {
    const auto n = element_count(expected);
    if (!n || *n > capacity || !holds_numbers(expected)) return false;
    if (*n == 0) return true;
    return H5Dread(id(), memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) >= 0;
}

std::optional<std::string> Dataset::read_fixed_string(std::size_t width) const {
    const Datatype t = type();
    if (t.type_class() != H5T_STRING || t.is_variable_string()) return std::nullopt;
    const std::size_t size = t.size();
    if (size == 0 || size > width) return std::nullopt;
    const auto dims = extents();
    if (!dims || element_count(*dims) != std::size_t{1} || !stores(1, size)) return std::nullopt;
    std::string buffer(width, '\0');
    if (H5Dread(id(), t.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()) < 0) return std::nullopt;
    return buffer;
}

std::optional<std::vector<std::string>> Dataset::read_vlen_strings(hsize_t n) const {
    const Datatype t = type();
    if (t.type_class() != H5T_STRING || !t.is_variable_string()) return std::nullopt;
    const auto dims = extents();
    if (!dims || *dims != Extents{n} || !element_count(*dims)) return std::nullopt;
    // Characters are single bytes; the library sizes each string's buffer by the stored character size.
    if (Datatype(H5Tget_super(t.id())).size() != 1) return std::nullopt;
    Datatype mem = Datatype::vlen_string();
    if (!mem || H5Tset_cset(mem.id(), H5Tget_cset(t.id())) < 0) return std::nullopt;
    try {
        std::vector<char*> ptrs(static_cast<std::size_t>(n), nullptr);
        std::vector<std::string> texts(static_cast<std::size_t>(n));
        if (n == 0) return texts;
        // The library clears its conversion buffer at full size (1 MiB by
        // default) on every read; n references need far less.
        const PropList dxpl(H5Pcreate(H5P_DATASET_XFER));
        const std::size_t room = std::clamp<std::size_t>(static_cast<std::size_t>(n) * 32, 1024, 1 << 20);
        if (!dxpl || H5Pset_buffer(dxpl.id(), room, nullptr, nullptr) < 0) return std::nullopt;
        if (H5Dread(id(), mem.id(), H5S_ALL, H5S_ALL, dxpl.id(), ptrs.data()) < 0) return std::nullopt;
        // The library's strings go back to it however the copying ends.
        struct Reclaim {
            hid_t type, space;
            void* buffer;
            ~Reclaim() { H5Dvlen_reclaim(type, space, H5P_DEFAULT, buffer); }
        };
        const Dataspace sp = space();
        const Reclaim reclaim{mem.id(), sp.id(), ptrs.data()};
        for (std::size_t i = 0; i < ptrs.size(); ++i)
            if (ptrs[i]) texts[i] = ptrs[i];
        return texts;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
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
