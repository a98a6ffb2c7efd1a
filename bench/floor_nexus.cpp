// Floor of the NeXus workloads: the least work that takes the same bytes in.
// Reads every dataset of each HDF5 file named on the command line with the
// HDF5 C library (numbers converted to 32-bit ints or floats, strings with
// their own type) and keeps all the values until the end, as a reduction
// that holds every run in memory must. The benchmark files hold exactly the
// datasets the program reads.
//
//   bench_floor_nexus FILE...
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Values {
    std::vector<std::vector<std::int32_t>> ints;
    std::vector<std::vector<float>> floats;
    std::vector<std::string> texts;
};

herr_t collect(hid_t, const char* name, const H5L_info_t*, void* paths) {
    static_cast<std::vector<std::string>*>(paths)->push_back(name);
    return 0;
}

bool read_dataset(hid_t ds, Values& v) {
    const hid_t type = H5Dget_type(ds), space = H5Dget_space(ds);
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    bool ok = type >= 0 && n >= 0;
    const H5T_class_t cls = ok ? H5Tget_class(type) : H5T_NO_CLASS;
    if (cls == H5T_INTEGER) {
        v.ints.emplace_back(static_cast<std::size_t>(n));
        ok = H5Dread(ds, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.ints.back().data()) >= 0;
    } else if (cls == H5T_FLOAT) {
        v.floats.emplace_back(static_cast<std::size_t>(n));
        ok = H5Dread(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.floats.back().data()) >= 0;
    } else if (cls == H5T_STRING && H5Tis_variable_str(type) > 0) {
        std::vector<char*> s(static_cast<std::size_t>(n), nullptr);
        ok = H5Dread(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.data()) >= 0;
        for (char* t : s) v.texts.emplace_back(t ? t : "");
        if (ok) H5Dvlen_reclaim(type, space, H5P_DEFAULT, s.data());
    } else if (cls == H5T_STRING) {
        std::string buf(H5Tget_size(type) * static_cast<std::size_t>(n), '\0');
        ok = H5Dread(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) >= 0;
        v.texts.push_back(buf.c_str());
    } else {
        ok = false;
    }
    H5Sclose(space);
    H5Tclose(type);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_floor_nexus FILE...\n");
        return 2;
    }
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Values v;
    int datasets = 0;
    for (int i = 1; i < argc; ++i) {
        const hid_t file = H5Fopen(argv[i], H5F_ACC_RDONLY, H5P_DEFAULT);
        if (file < 0) {
            std::fprintf(stderr, "bench_floor_nexus: cannot open %s\n", argv[i]);
            return 1;
        }
        std::vector<std::string> paths;
        H5Lvisit(file, H5_INDEX_NAME, H5_ITER_INC, collect, &paths);
        for (const std::string& p : paths) {
            const hid_t obj = H5Oopen(file, p.c_str(), H5P_DEFAULT);
            if (obj < 0) continue;
            const bool is_dataset = H5Iget_type(obj) == H5I_DATASET;
            if (is_dataset && !read_dataset(obj, v)) {
                std::fprintf(stderr, "bench_floor_nexus: cannot read %s in %s\n", p.c_str(), argv[i]);
                return 1;
            }
            datasets += is_dataset;
            H5Oclose(obj);
        }
        H5Fclose(file);
    }
    long long sum = 0, values = 0;
    for (const auto& a : v.ints) {
        values += static_cast<long long>(a.size());
        for (std::int32_t x : a) sum += x;
    }
    for (const auto& a : v.floats) values += static_cast<long long>(a.size());
    std::printf("%d files, %d datasets, %lld numbers (integer sum %lld), %zu texts\n", argc - 1, datasets, values, sum,
                v.texts.size());
    return 0;
}
