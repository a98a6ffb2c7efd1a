// The counts read of the NeXus reader alone, on the datasets h5_read_floor
// reads: each file fetched through the reader process (the record, the chunk
// table and the stored chunks) and its counts decoded with the given number
// of threads, every file's counts kept until the end.
//
//   bench_read_counts THREADS DATASET FILE...      (DATASET: the counts, or the raw counts)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nexus/reader.h"
#include "nexus/reader_process.h"

using namespace harvo;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_read_counts THREADS DATASET FILE...\n");
        return 2;
    }
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[1]));
    const bool raw = std::string(argv[2]).ends_with("data_raw");
    MemoryLedger ledger(MemoryBudget::unlimited());
    ReaderProcess reader(ReaderSettings{HARVO_READER_PROGRAM}, ledger);
    std::vector<NexusRun> kept;
    long long values = 0, sum = 0;
    for (int i = 3; i < argc; ++i) {
        FetchedRun fetched = fetch_nexus(reader, argv[i], raw);
        Result<NexusRun> run = fetched.decode(threads == 0 ? ThreadCount::of_hardware() : ThreadCount::of(threads));
        if (!run) {
            std::fprintf(stderr, "bench_read_counts: %s\n", run.failure().message.c_str());
            return 1;
        }
        for (const std::int32_t c : run->counts) sum += c;
        values += static_cast<long long>(run->counts.size());
        kept.push_back(std::move(*run));
    }
    std::printf("%d files, %lld counts (sum %lld)\n", argc - 3, values, sum);
    return 0;
}
