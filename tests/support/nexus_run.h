// Runs held in memory as the NeXus reader leaves them, for tests that hand a
// run to an operation without going through a file.
#pragma once

#include <cstdint>
#include <functional>

#include "nexus/run_record.h"

namespace harvo::fixtures {

// A run of nz x nx pixels over nframes frames: every array sized and zero,
// npix set, and with a function the counts(pixel, tube, frame), counted from 1.
NexusRun nexus_run(int nz, int nx, int nframes, const std::function<std::int32_t(int, int, int)>& counts = {});

}  // namespace harvo::fixtures
