// The CPU time of the process, as the run reports it.
#pragma once

namespace harvo {

// CPU seconds the process has used so far (all its threads).
float cpu_seconds();

}  // namespace harvo
