// A NeXus file: read as a run (then reported and turned into a numor), and as
// the Mantid calibrations of the driver and of the tubes, through the reader
// process of the build (the HDF5 library's own crashes stay there; what is
// fuzzed is harvo's side: the answers, the checks and the decoding).
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "fuzz_input.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "nexus/numor_conversion.h"
#include "nexus/run_report.h"
#include "nexus/mantid_calibration.h"
#include "tube/mantid_tubes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace harvo;
    const std::string& file = fuzz::input_file(data, size);
    const char* const values = "mantid_workspace_1/workspace/values";
    static MemoryLedger ledger(MemoryBudget::unlimited());
    static ReaderProcess reader(ReaderSettings{HARVO_READER_PROGRAM}, ledger);
    NexusRun nxs;
    read_nexus(reader, file, nxs);
    if (!nexus_error.flag) {
        std::ostringstream report;
        display_nexus(report, nxs);
        PowderNumor num = nxs_to_powder_numor(nxs);
        set_detector_angle_row(nxs, num);
    }
    CalibrationDetector cal;
    read_calibration(reader, file, values, "K3N", cal);
    Diffractometer k7n;
    k7n.name = "k7n";
    read_calibration_mantid(reader, file, values, k7n, cal);
    return 0;
}
