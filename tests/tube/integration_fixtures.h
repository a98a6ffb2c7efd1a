// Small K7N set-ups for the tests of the virtual detector and the
// integrations: a tube instrument in current_instrm, scans as NeXus records,
// the shared state reset, a tube calibration, a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "patterns/pattern_fixtures.h"
#include "support/nexus_run.h"
#include "tube/calibrations.h"
#include "tube/virtual_detector.h"

namespace harvo::testing {

// A cylindrical tube detector: np_horiz tubes of np_vert pixels, one tube
// every 1.25 degrees at 1000 mm, efficiencies 1 and no sigmas.
inline void set_tube_instrument(int np_vert, int np_horiz) {
    current_instrm = Diffractometer{};
    current_instrm.name = fixlen("K7N", kInstrNameLen);
    current_instrm.ipsd = 3;
    current_instrm.np_vert = np_vert;
    current_instrm.np_horiz = np_horiz;
    current_instrm.dist_det = 1000.0f;
    current_instrm.cgap = 21.816616f;  // 1.25 degrees
    current_instrm.agap = 2.5f;
    current_instrm.wave = 2.52f;
    current_instrm.data_ordering = fixlen("bottomleftcolmajor", kDetTypeLen);
    current_instrm.alphas.allocate(np_vert, np_horiz, 1.0f);
    current_instrm.alphas_given = true;
}

// A scan of nframes frames stepping in gamma from gamma0, nu 0, monitor
// 1000 per frame; counts(p, t, k) from the function (0 when none is given).
inline NexusRun make_scan(int nz, int nx, int nframes, float gamma0, float step,
                          const std::function<int(int, int, int)>& counts = {}) {
    NexusRun s = fixtures::nexus_run(nz, nx, nframes, counts);
    s.wavelength = 2.52f;
    s.data_ordering = "bottomleftcolmajor";
    s.monitor.fill(1000.0f);
    for (int k = 1; k <= nframes; ++k) {
        s.angles(row_gamma, k) = gamma0 + static_cast<float>(k - 1) * step;
        // The bank's 2theta of that detector centre.
        s.angles(row_tth, k) = s.angles(row_gamma, k) - k7n_bank_centre_angle(nx);
    }
    s.is_monitor = s.is_gamma = s.is_nu = s.is_tth = true;
    return s;
}

// Resets the shared state before and after each test and runs it in a
// fresh directory, so that written files carry plain names. `cal` is the
// tube calibration of the test (no active flags: every pixel of an
// efficiency not below 0 is taken), `console` what the code under test says.
class K7nStateTest : public InScratchDir {
  protected:
    void SetUp() override { reset_tube_state(); }
    void TearDown() override {
        reset_tube_state();
        current_instrm = Diffractometer{};
    }
    // The error record cleared, the test's calibration back to none.
    void reset_tube_state() {
        clear_error();
        cal = CalibrationDetector{};
    }
    // The real detector of the tests: the current instrument and `cal`.
    RealDetector real() const { return {current_instrm, cal}; }

    CalibrationDetector cal;
    std::ostringstream console;
};

}  // namespace harvo::testing
