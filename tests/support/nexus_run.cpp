/*
 * Builds a run with initialize_nexus, sets npix to nz * nx, and optionally fills counts from the
 * function.
 */
#include "support/nexus_run.h"

#include <array>

namespace harvo::fixtures {

NexusRun nexus_run(int nz, int nx, int nframes, const std::function<std::int32_t(int, int, int)>& counts) {
    NexusRun nxs;
    initialize_nexus(nxs, std::array<int, 3>{nz, nx, nframes});
    nxs.npix = nz * nx;
    // Without a function the counts stay as initialize_nexus left them.
    if (counts)
        for (int k = 1; k <= nframes; ++k)
            for (int t = 1; t <= nx; ++t)
                for (int p = 1; p <= nz; ++p) nxs.counts(p, t, k) = counts(p, t, k);
    return nxs;
}

}  // namespace harvo::fixtures
