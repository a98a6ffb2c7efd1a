#include "reader/h5_read.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/text_files.h"

namespace harvo::h5 {

namespace {

// Counts the external links met on the way to an object and refuses to follow them.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void* met) {
    ++*static_cast<int*>(met);
    return -1;
}

// Whether n values of element_size bytes are stored in the file: exactly
// the bytes they take when stored in one piece (a smaller storage would be
// read past its end); chunks are taken as stored and undone by harvo's own
// code, never read through here.
bool stores(const Dataset& ds, std::size_t n, std::size_t element_size) {
    if (!ds || (element_size != 0 && n > std::numeric_limits<hsize_t>::max() / element_size)) return false;
    const hsize_t needed = static_cast<hsize_t>(n) * element_size;
    // Stored in one piece at a place of the file: exactly the bytes the values take.
    if (H5Dget_offset(ds.id()) != HADDR_UNDEF) return H5Dget_storage_size(ds.id()) == needed;
    const PropList dcpl(H5Dget_create_plist(ds.id()));
    if (!dcpl) return false;
    const H5D_layout_t layout = H5Pget_layout(dcpl.id());
    H5D_space_status_t status{};
    if (H5Dget_space_status(ds.id(), &status) < 0) return false;
    const hsize_t stored = H5Dget_storage_size(ds.id());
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

}  // namespace

File open_readonly(const std::string& path, hid_t access) {
    // The library's open of a FIFO waits for a writer for ever.
    if (file_kind(path) != FileKind::regular) return File();
    return File(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access));
}

PropList refusing_external_links(int& met) {
    PropList dapl(H5Pcreate(H5P_DATASET_ACCESS));
    if (!dapl || H5Pset_elink_cb(dapl.id(), refuse_external_link, &met) < 0) return PropList();
    return dapl;
}

DatasetLookup lookup(const File& file, const std::string& path) {
    int external = 0;
    const PropList dapl = refusing_external_links(external);
    return lookup(file, path, dapl, external);
}

DatasetLookup lookup(const File& file, const std::string& path, const PropList& access, const int& met) {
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

Dataset open_dataset(const File& file, const std::string& path) { return std::move(lookup(file, path).dataset); }

bool linked(const File& file, const std::string& path) {
    if (!file) return false;
    // Every link on the way must exist before the next is asked for.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (H5Lexists(file.id(), path.substr(0, slash).c_str(), H5P_DEFAULT) <= 0) return false;
    return H5Lexists(file.id(), path.c_str(), H5P_DEFAULT) > 0;
}

bool exists(const File& file, const std::string& path) {
    if (!linked(file, path)) return false;
    H5O_info_t info{};
    return H5Oget_info_by_name2(file.id(), path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0 &&
           info.type == H5O_TYPE_DATASET;
}

bool is_number(const Datatype& type) {
    const H5T_class_t cls = type.type_class();
    if (cls != H5T_INTEGER && cls != H5T_FLOAT) return false;
    // The bits of a value must lie inside its bytes: conversions read them where the type says.
    const std::size_t bytes = type.size();
    const std::size_t precision = H5Tget_precision(type.id());
    const int offset = H5Tget_offset(type.id());
    if (bytes == 0 || bytes > kMaxNumberSize || precision == 0 || offset < 0 ||
        static_cast<std::size_t>(offset) + precision > 8 * bytes)
        return false;
    if (cls == H5T_INTEGER) return true;
    std::size_t sign = 0, exp_pos = 0, exp_size = 0, man_pos = 0, man_size = 0;
    if (H5Tget_fields(type.id(), &sign, &exp_pos, &exp_size, &man_pos, &man_size) < 0) return false;
    const auto inside = [precision](std::size_t pos, std::size_t n) {
        return pos <= precision && n <= precision - pos;
    };
    return sign < precision && exp_size > 0 && man_size > 0 && inside(exp_pos, exp_size) && inside(man_pos, man_size);
}

bool holds_numbers(const Dataset& ds, const Extents& expected) {
    const Datatype t = ds.type();
    if (!is_number(t)) return false;
    const auto dims = ds.extents();
    const auto n = Dataset::element_count(expected);
    return dims && *dims == expected && n && stores(ds, *n, t.size());
}

bool read_numbers(const Dataset& ds, void* out, std::size_t capacity, hid_t memtype, const Extents& expected) {
    const auto n = Dataset::element_count(expected);
    if (!n || *n > capacity || !holds_numbers(ds, expected)) return false;
    if (*n == 0) return true;
    return H5Dread(ds.id(), memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) >= 0;
}

std::optional<std::string> read_fixed_string(const Dataset& ds, std::size_t width) {
    const Datatype t = ds.type();
    if (t.type_class() != H5T_STRING || t.is_variable_string()) return std::nullopt;
    const std::size_t size = t.size();
    if (size == 0 || size > width) return std::nullopt;
    const auto dims = ds.extents();
    if (!dims || Dataset::element_count(*dims) != std::size_t{1} || !stores(ds, 1, size)) return std::nullopt;
    std::string buffer(width, '\0');
    if (H5Dread(ds.id(), t.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()) < 0) return std::nullopt;
    return buffer;
}

std::optional<std::vector<std::string>> read_vlen_strings(const Dataset& ds, hsize_t n) {
    const Datatype t = ds.type();
    if (t.type_class() != H5T_STRING || !t.is_variable_string()) return std::nullopt;
    const auto dims = ds.extents();
    if (!dims || *dims != Extents{n} || !Dataset::element_count(*dims)) return std::nullopt;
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
        if (H5Dread(ds.id(), mem.id(), H5S_ALL, H5S_ALL, dxpl.id(), ptrs.data()) < 0) return std::nullopt;
        // The library's strings go back to it however the copying ends.
        struct Reclaim {
            hid_t type, space;
            void* buffer;
            ~Reclaim() { H5Dvlen_reclaim(type, space, H5P_DEFAULT, buffer); }
        };
        const Dataspace sp = ds.space();
        const Reclaim reclaim{mem.id(), sp.id(), ptrs.data()};
        for (std::size_t i = 0; i < ptrs.size(); ++i)
            if (ptrs[i]) texts[i] = ptrs[i];
        return texts;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace harvo::h5
