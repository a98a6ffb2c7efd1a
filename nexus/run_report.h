// The labelled report of a NeXus run record.
#pragma once

#include <ostream>

#include "nexus/run_record.h"

namespace harvo {

// The labelled report of one run.
void display_nexus(std::ostream& os, const NexusRun& nxs);

}  // namespace harvo
