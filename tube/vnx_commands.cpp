/*
 * Turns a VNX record into the one option line of the ordinary command path, adding combine,
 * calibration and monitor options only where the record holds them.
 */
#include "tube/vnx_commands.h"

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "tube/vnx_file.h"

namespace harvo {

std::string vnx_to_commands(const VnxK7n& vnx, std::size_t width) {
    std::string cmd = "-ins " + trim(vnx.instrm) + "  " + trim(fline("(A,2I8)", "-num ", vnx.numors)) + "  " + "-dir " +
                      trim(vnx.scan_path);
    cmd = trim(cmd) + "  -nxs  -fmt 1";
    // All numors are added into one pattern named after the combined output.
    if (!trim(vnx.combine_name).empty()) cmd = trim(cmd) + " -add " + " -cod " + trim(vnx.combine_name);
    if (vnx.apply_calibration) cmd = trim(cmd) + " -cal " + trim(vnx.calibration_file);
    // F12.2 pads the monitor with leading blanks, which stay between -nor and its value.
    if (vnx.monitor_given) cmd = trim(cmd) + trim(fline("(A,F12.2)", " -nor ", vnx.monitor));
    if (cmd.size() > width) cmd.resize(width);
    return cmd;
}

}  // namespace harvo
