#include "reader/recording_driver.h"

#include "nexus/reader_protocol.h"

#include <algorithm>

#include <sys/types.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace harvo::h5 {

namespace {

// The largest address the POSIX driver takes: that of its file offsets.
constexpr haddr_t kMostAddress = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

// What the access properties carry to each file the driver opens.
struct DriverInfo {
    std::vector<RawRead>* reads;
};

// A file of the driver: the library's part first, then the POSIX file read
// through and where its raw reads are noted.
struct RecordingFile {
    H5FD_t pub;
    H5FD_t* inner;
    std::vector<RawRead>* reads;
};

H5FD_t* inner(const H5FD_t* f) { return reinterpret_cast<const RecordingFile*>(f)->inner; }

hid_t posix_access() {
    static const hid_t fapl = [] {
        const hid_t p = H5Pcreate(H5P_FILE_ACCESS);
        if (p >= 0 && H5Pset_fapl_sec2(p) < 0) {
            H5Pclose(p);
            return hid_t{H5I_INVALID_HID};
        }
        return p;
    }();
    return fapl;
}

H5FD_t* open_file(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
    const auto* info = static_cast<const DriverInfo*>(H5Pget_driver_info(fapl));
    if (!info || !info->reads) return nullptr;
    auto* f = static_cast<RecordingFile*>(std::calloc(1, sizeof(RecordingFile)));
    if (!f) return nullptr;
    f->reads = info->reads;
    f->inner = H5FDopen(name, flags, posix_access(), maxaddr);
    if (!f->inner) {
        std::free(f);
        return nullptr;
    }
    return &f->pub;
}

herr_t close_file(H5FD_t* f) {
    const herr_t r = H5FDclose(inner(f));
    std::free(reinterpret_cast<RecordingFile*>(f));
    return r;
}

int compare(const H5FD_t* a, const H5FD_t* b) { return H5FDcmp(inner(a), inner(b)); }

herr_t query(const H5FD_t*, unsigned long* flags) {
    if (flags)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t get_eoa(const H5FD_t* f, H5FD_mem_t type) { return H5FDget_eoa(inner(f), type); }
herr_t set_eoa(H5FD_t* f, H5FD_mem_t type, haddr_t addr) { return H5FDset_eoa(inner(f), type, addr); }
haddr_t get_eof(const H5FD_t* f, H5FD_mem_t type) { return H5FDget_eof(inner(f), type); }

herr_t read(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size, void* buffer) {
    if (type == H5FD_MEM_DRAW) {
        try {
            reinterpret_cast<RecordingFile*>(f)->reads->push_back({addr, size});
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    return H5FDread(inner(f), type, dxpl, addr, size, buffer);
}

// The files are only read.
herr_t write(H5FD_t*, H5FD_mem_t, hid_t, haddr_t, size_t, const void*) { return -1; }

herr_t lock(H5FD_t* f, hbool_t rw) { return H5FDlock(inner(f), rw); }
herr_t unlock(H5FD_t* f) { return H5FDunlock(inner(f)); }

const H5FD_class_t kDriver = {
    "harvo_recording",     // name
    kMostAddress,          // maxaddr
    H5F_CLOSE_WEAK,        // fc_degree
    nullptr,               // terminate
    nullptr,               // sb_size
    nullptr,               // sb_encode
    nullptr,               // sb_decode
    sizeof(DriverInfo),    // fapl_size (the library copies it as it is)
    nullptr,               // fapl_get
    nullptr,               // fapl_copy
    nullptr,               // fapl_free
    0,                     // dxpl_size
    nullptr,               // dxpl_copy
    nullptr,               // dxpl_free
    open_file,             // open
    close_file,            // close
    compare,               // cmp
    query,                 // query
    nullptr,               // get_type_map
    nullptr,               // alloc
    nullptr,               // free
    get_eoa,               // get_eoa
    set_eoa,               // set_eoa
    get_eof,               // get_eof
    nullptr,               // get_handle
    read,                  // read
    write,                 // write
    nullptr,               // flush
    nullptr,               // truncate
    lock,                  // lock
    unlock,                // unlock
    H5FD_FLMAP_DICHOTOMY,  // fl_map
};

// The driver, registered once for the process.
hid_t recording_driver() {
    static const hid_t driver = H5FDregister(&kDriver);
    return driver;
}

}  // namespace

RawReadLog::RawReadLog() {
    const DriverInfo info{&reads_};
    const hid_t p = H5Pcreate(H5P_FILE_ACCESS);
    if (p < 0) return;
    if (recording_driver() < 0 || H5Pset_driver(p, recording_driver(), &info) < 0) {
        H5Pclose(p);
        return;
    }
    // The library's caches are held to the sizes the room of its work rests
    // on (nexus/reader_protocol.h), whatever the file: the cache of its
    // structures to protocol::kStructureCache of their bytes in the file,
    // never resized, and no cache of chunks (the values are read raw, chunk
    // by chunk, once). A file whose caches cannot be held so is not opened.
    H5AC_cache_config_t cache{};
    cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    int unused = 0;
    std::size_t slots = 0, bytes = 0;
    double w0 = 0.0;
    bool held = H5Pget_mdc_config(p, &cache) >= 0 && H5Pget_cache(p, &unused, &slots, &bytes, &w0) >= 0;
    if (held) {
        cache.set_initial_size = true;
        cache.initial_size = cache.min_size = cache.max_size = protocol::kStructureCache;
        cache.incr_mode = H5C_incr__off;
        cache.flash_incr_mode = H5C_flash_incr__off;
        cache.decr_mode = H5C_decr__off;
        held = H5Pset_mdc_config(p, &cache) >= 0 && H5Pset_cache(p, 0, slots, 0, w0) >= 0;
    }
    if (!held) {
        H5Pclose(p);
        return;
    }
    access_ = p;
}

RawReadLog::~RawReadLog() {
    if (access_ >= 0) H5Pclose(access_);
}

}  // namespace harvo::h5
