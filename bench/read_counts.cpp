// The counts read of the NeXus reader alone, on the datasets h5_read_floor
// reads: each file opened, the dataset looked up and surveyed, its counts
// read whole with the given number of inflating threads, every file's counts
// kept until the end.
//
//   bench_read_counts THREADS DATASET FILE...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nexus/chunked_read.h"
#include "nexus/h5_handles.h"

using namespace harvo;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_read_counts THREADS DATASET FILE...\n");
        return 2;
    }
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[1]));
    const std::string dataset = argv[2];
    if (!h5::open_library()) return 1;
    h5::silence_errors();
    // Filled whole by the read, as the reader's counts are: not cleared first.
    std::vector<std::unique_ptr<std::int32_t[]>> kept;
    long long values = 0, sum = 0;
    for (int i = 3; i < argc; ++i) {
        const h5::File file = h5::File::open_readonly(argv[i]);
        const h5::Dataset ds = h5::Dataset::open(file, dataset);
        const auto dims = ds.extents();
        const h5::StoredValues stored =
            dims ? h5::StoredValues::survey(ds, *dims, H5T_NATIVE_INT32) : h5::StoredValues();
        const std::size_t n = stored.bytes() / sizeof(std::int32_t);
        const std::span counts(kept.emplace_back(std::make_unique_for_overwrite<std::int32_t[]>(n)).get(), n);
        if (!dims || stored.problem() || stored.read(ds, std::as_writable_bytes(counts), threads)) {
            std::fprintf(stderr, "bench_read_counts: cannot read %s in %s\n", dataset.c_str(), argv[i]);
            return 1;
        }
        for (const std::int32_t c : counts) sum += c;
        values += static_cast<long long>(counts.size());
    }
    std::printf("%d files, %lld counts (sum %lld)\n", argc - 3, values, sum);
    return 0;
}
