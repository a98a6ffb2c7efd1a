// Reader of the facility's NeXus run files (items under "entry0/").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nexus/run_record.h"

namespace harvo {

// The counts of a run whose stored chunks were read from the file but not
// yet inflated (read_nexus with NexusReadOptions::defer). Inflating makes no
// HDF5 call, so it may run on any thread, for instance while the HDF5 thread
// reads the next run.
class DeferredCounts {
  public:
    DeferredCounts();
    ~DeferredCounts();
    DeferredCounts(DeferredCounts&&) noexcept;
    DeferredCounts& operator=(DeferredCounts&&) noexcept;

    // Whether counts wait to be inflated.
    bool pending() const { return state_ != nullptr; }
    // Inflates them into nxs.counts, as read_nexus made them, with `threads`
    // threads (0: the hardware's count); then none wait. The message naming
    // the run when they cannot be read (the counts are then all zero).
    std::optional<std::string> finish(NexusRun& nxs, unsigned threads = 0);

  private:
    friend struct DeferredCountsAccess;
    struct State;
    std::unique_ptr<State> state_;
};

// How the counts of a run are read.
struct NexusReadOptions {
    unsigned threads = 0;      // threads inflating the counts' chunks; 0: the hardware's count
    std::uint64_t memory = 0;  // the most bytes the counts may take; 0: the machine's physical memory
    // When given, counts stored in chunks that inflate straight into place
    // are read raw and left there: the read succeeds without them, and the
    // caller finishes them before using the counts. Nothing is left there
    // when the read fails.
    DeferredCounts* defer = nullptr;
};

// Reads one facility run file (layout under "entry0/") into nxs, replacing it
// completely. source defaults to "zeb"; raw reads the raw counts dataset.
// Success or failure: nexus_error, cleared on entry. The counts are the same
// for any number of threads.
void read_nexus(std::string_view filename, NexusRun& nxs, std::optional<std::string_view> source = std::nullopt,
                bool raw = false, const NexusReadOptions& options = {});
// The detector pixel ordering built from the words found in text.
std::string set_data_ordering(std::string_view text);

}  // namespace harvo
