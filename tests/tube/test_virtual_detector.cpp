#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/pixel_geometry.h"
#include "integration_fixtures.h"
#include "tube/virtual_detector.h"
#include "core/degrees.h"

using namespace harvo;
using harvo::testing::make_scan;
using harvo::testing::set_tube_instrument;

namespace {

class VirtualDetectorTest : public harvo::testing::K7nStateTest {
  protected:
    // The virtual detector of all the scans, of the current instrument and
    // the test's calibration; what the builder says goes to `console`.
    std::optional<VirtualDetector> captured_construct(const std::vector<NexusRun>& scans, float monitor = 1000.0f,
                                                      bool shifts = false,
                                                      std::optional<std::string_view> file = std::nullopt,
                                                      float nsigma = 3.0f, int nz_int = 27) {
        const CombineSettings settings{.nsigma = nsigma,
                                       .nz_int = nz_int,
                                       .monitor = monitor,
                                       .verbose = false,
                                       .apply_shifts = shifts,
                                       .calibration_file = file};
        return construct_virtual_detector(scans, static_cast<int>(scans.size()), real(), settings, console);
    }
};

// Deterministic pseudo-random numbers in [0, 1).
struct Lcg {
    std::uint32_t state = 12345u;
    float next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    }
};

// The sigma-clipped mean of a stack of samples (count, variance term) as
// the virtual detector forms it, the sums taken in the stack's order.
std::pair<float, float> clipped_mean(const std::vector<std::pair<float, float>>& stack, float nsigma, int nz_int) {
    const float nzf = static_cast<float>(nz_int);
    if (stack.empty()) return {-1.0f, 0.0f};
    if (stack.size() == 1) return {stack[0].first * nzf, stack[0].second * nzf};
    float sum = 0.0f;
    for (const auto& s : stack) sum = sum + s.first;
    const float n = static_cast<float>(stack.size());
    const float mean = sum / n;
    float dev2 = 0.0f;
    for (const auto& s : stack) dev2 = dev2 + (s.first - mean) * (s.first - mean);
    const float sd = std::sqrt(dev2 / n);
    float sum_c = 0.0f, sum_v = 0.0f;
    int l = 0;
    for (const auto& s : stack) {
        if (sd == 0.0f || std::fabs(s.first - mean) < sd * nsigma) {
            sum_c = sum_c + s.first;
            sum_v = sum_v + s.second;
            ++l;
        }
    }
    if (l == 0) return {0.0f, 0.0f};
    return {sum_c * nzf * (1.0f / static_cast<float>(l)), sum_v * nzf * (1.0f / static_cast<float>(l))};
}

}  // namespace

// A detector of one pixel scanned over two frames, in as many scans as
// samples: every scan puts the count of its first frame on virtual pixel
// (1, 1), the monitor of 1024 and the efficiency 1 keeping it exact, its
// variance term equal to it.
TEST_F(VirtualDetectorTest, AverageOfSamplesWithSigmaClipping) {
    struct Case {
        const char* what;
        std::vector<int> samples;
        float nsigma;
        int nz_int;
        float value, variance;
    };
    const std::vector<int> outlier = {10, 10, 10, 10, 10, 10, 10, 10, 10, 100};
    const Case cases[] = {
        {"one sample", {7}, 3.0f, 27, 189.0f, 189.0f},
        // mean 15, deviation 5, limit 15: both kept
        {"two samples", {10, 20}, 3.0f, 2, 30.0f * 2.0f * 0.5f, 30.0f * 2.0f * 0.5f},
        {"height zero", {10, 20}, 3.0f, 0, 0.0f, 0.0f},
        // mean 19, deviation 27, limit 54: the 100 goes
        {"outlier", outlier, 2.0f, 1, 90.0f * 1.0f * (1.0f / 9.0f), 90.0f * 1.0f * (1.0f / 9.0f)},
        // two samples lie exactly one deviation from their mean: the strict test keeps neither
        {"none within", {10, 20}, 1.0f, 27, 0.0f, 0.0f},
        // samples without spread are all kept
        {"equal samples", {5, 5}, 3.0f, 27, 10.0f * 27.0f * 0.5f, 10.0f * 27.0f * 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_tube_state();
        set_tube_instrument(1, 1);
        std::vector<NexusRun> scans;
        for (const int count : c.samples) {
            scans.push_back(make_scan(1, 1, 2, 10.0f, 1.0f, [count](int, int, int) { return count; }));
            scans.back().monitor.fill(1024.0f);
        }
        const std::optional<VirtualDetector> vd =
            captured_construct(scans, 1000.0f, false, std::nullopt, c.nsigma, c.nz_int);
        ASSERT_TRUE(vd) << err_msg();
        ASSERT_EQ(vd->image.extent(1), 1);
        ASSERT_EQ(vd->image.extent(2), 2);
        EXPECT_EQ(vd->nsamples(1, 1), static_cast<std::int32_t>(c.samples.size()));
        EXPECT_EQ(vd->image(1, 1), c.value);
        EXPECT_EQ(vd->variance(1, 1), c.variance);
    }
}

TEST_F(VirtualDetectorTest, GeometryAndFeatures) {
    set_tube_instrument(128, 128);
    current_instrm.det_offsets = Vec3{{0.5f, -1.0f, 2.0f}};
    const std::optional<VirtualDetector> vd = set_virtual_detector(current_instrm, 10.0f, 170.0f, 0.05f, true, console);
    const std::string out = console.str();
    ASSERT_TRUE(vd);
    EXPECT_EQ(vd->instrm.np_horiz, 3201);
    EXPECT_EQ(vd->ga_d, 90.0f);
    EXPECT_EQ(vd->instrm.cgap, 1000.0f * 0.05f * kRadPerDegF);
    EXPECT_EQ(vd->instrm.np_vert, 128);
    EXPECT_EQ(vd->instrm.agap, 2.5f);
    EXPECT_EQ(vd->instrm.ipsd, 3);
    EXPECT_EQ(vd->instrm.det_offsets, current_instrm.det_offsets);
    EXPECT_EQ(vd->instrm.data_ordering, current_instrm.data_ordering);
    for (const auto* a : {&vd->image, &vd->variance}) {
        EXPECT_EQ(a->extent(1), 128);
        EXPECT_EQ(a->extent(2), 3201);
    }
    EXPECT_EQ(vd->nsamples.extent(1), 128);
    EXPECT_EQ(vd->nsamples.extent(2), 3201);
    EXPECT_EQ(out,
              "\n"
              "        VIRTUAL DETECTOR FEATURES: \n"
              "        Gamma step:     0.050\n"
              "        Gamma range of the real    detector:     0.000\n"
              "        Gamma range of the virtual detector:   160.000\n"
              "        Number of horizontal pixels of the real    detector:     128\n"
              "        Number of horizontal pixels of the virtual detector:    3201\n"
              "        Size of horizontal pixel of the real    detector (mm):    21.817\n"
              "        Size of horizontal pixel of the virtual detector (mm):     0.873\n"
              "        Gamma value for the first pixel of the virtual detector:    10.000\n"
              "        Gamma value for the last  pixel of the virtual detector:   170.000\n"
              "\n");

    // A range that no memory can hold is refused.
    EXPECT_FALSE(set_virtual_detector(current_instrm, -1.0e30f, 1.0e30f, 1.0e-6f, false, console));
    EXPECT_TRUE(err_vorn.flag);
}

// Every virtual pixel holds what a direct build gives that converts every
// active pixel of every frame twice, stacks the samples pixel by pixel in
// arrival order and clips each stack.
// The cylinder is placed by tables, the flat detector (whose row depends on
// gamma too) pixel by pixel.
TEST_F(VirtualDetectorTest, MatchesADirectPerPixelBuild) {
    const int nz = 16, nx = 8;
    struct Case {
        int ipsd;
        bool shifts;
    };
    for (const auto [ipsd, shifts] : {Case{3, false}, Case{3, true}, Case{2, false}}) {
        SCOPED_TRACE(::testing::Message() << "ipsd " << ipsd << " shifts " << shifts);
        reset_tube_state();
        set_tube_instrument(nz, nx);
        current_instrm.ipsd = ipsd;
        current_instrm.det_offsets = Vec3{{0.7f, -0.4f, 0.3f}};
        Lcg rnd;
        current_instrm.sigma_alphas.allocate(nz, nx);
        current_instrm.shifts.allocate(nx);
        cal.active.allocate(nz, nx, 1);
        for (int t = 1; t <= nx; ++t) {
            current_instrm.shifts(t) = 4.0f * rnd.next() - 2.0f;
            for (int p = 1; p <= nz; ++p) {
                current_instrm.alphas(p, t) = 0.8f + 0.4f * rnd.next();
                current_instrm.sigma_alphas(p, t) = 0.05f * rnd.next();
                if (rnd.next() < 0.1f) cal.active(p, t) = 0;
            }
        }
        std::vector<NexusRun> scans;
        for (int i = 0; i < 3; ++i) {
            scans.push_back(make_scan(nz, nx, 6, 20.0f + 0.55f * static_cast<float>(i), 0.25f, [&](int, int, int) {
                // now and then an outlier for the clipping to drop
                if (rnd.next() < 0.03f) return 5000;
                return static_cast<int>(200.0f * rnd.next());
            }));
            for (int k = 1; k <= 6; ++k) {
                scans.back().monitor(k) = 900.0f + 200.0f * rnd.next();
                scans.back().angles(row_nu, k) = 0.3f * rnd.next();
            }
        }
        const std::optional<VirtualDetector> vd = captured_construct(scans, 1000.0f, shifts);
        ASSERT_TRUE(vd) << err_msg();
        ASSERT_FALSE(err_vorn.flag) << err_msg();

        const float avg_monitor = (0.0f + scans[0].monitor(1) + scans[1].monitor(1) + scans[2].monitor(1)) / 3.0f;
        const int nv = vd->instrm.np_vert, nh = vd->instrm.np_horiz;
        std::vector<std::vector<std::pair<float, float>>> stacks(static_cast<std::size_t>(nv * nh));
        for (const NexusRun& s : scans) {
            for (int k = 1; k <= s.nframes; ++k) {
                const float gd = s.angles(row_gamma, k), nd = s.angles(row_nu, k), w = 1.0f / s.monitor(k);
                for (int t = 1; t <= nx; ++t) {
                    for (int p = 1; p <= nz; ++p) {
                        if (cal.active(p, t) == 0) continue;
                        const std::optional<ScatteringAngles> angles = pixel_to_angles(
                            current_instrm, {static_cast<float>(t), static_cast<float>(p)}, {gd, nd}, shifts);
                        ASSERT_TRUE(angles) << err_msg();
                        const std::optional<DetectorPoint> at = angles_to_pixel(vd->instrm, *angles, {vd->ga_d, nd});
                        ASSERT_TRUE(at) << err_msg();
                        // column k spans [k - 1, k), row k [k, k + 1)
                        const double fx = std::floor(at->px), fz = std::floor(at->pz) - 1.0;
                        if (fz < 0.0 || fz >= nv || fx < 0.0 || fx >= nh) continue;
                        const int iz = static_cast<int>(fz), ix = static_cast<int>(fx);
                        const float a = current_instrm.alphas(p, t), sa = current_instrm.sigma_alphas(p, t);
                        const float c = static_cast<float>(s.counts(p, t, k));
                        const float q = avg_monitor * c * w;
                        stacks[static_cast<std::size_t>(ix * nv + iz)].push_back(
                            {0.0f + q * a, 0.0f + (sa * sa * c + a * a) * q});
                    }
                }
            }
        }
        long total = 0, several = 0;
        for (int j = 0; j < nv * nh; ++j) {
            const auto& ref = stacks[static_cast<std::size_t>(j)];
            total += static_cast<long>(ref.size());
            several += ref.size() > 1;
            ASSERT_EQ(vd->nsamples.data()[j], static_cast<std::int32_t>(ref.size())) << "pixel " << j;
            const auto [value, variance] = clipped_mean(ref, 3.0f, 27);
            ASSERT_EQ(vd->image.data()[j], value) << "pixel " << j;
            ASSERT_EQ(vd->variance.data()[j], variance) << "pixel " << j;
        }
        EXPECT_GT(total, 3 * 6 * nz * nx / 2);  // most pixels land on the detector
        EXPECT_GT(several, nv * nh / 4);        // and many virtual pixels take several
    }
}

// On the bank's own geometry (128 tubes of 128 pixels, 1.25 degrees apart at
// 1000 mm, offset from the centre, each tube shifted or not) a virtual
// detector 0.05 degrees per column over a range of gamma that the frames
// reach, leave at both ends and step over: the table of rows of the frame's
// nu and the column of each tube give every pixel the virtual pixel that its
// own conversion gives.
TEST_F(VirtualDetectorTest, TablesPlaceEveryPixelAsItsOwnConversion) {
    const int nz = 128, nx = 128;
    set_tube_instrument(nz, nx);
    current_instrm.agap = 2.34f;
    current_instrm.det_offsets = Vec3{{1.3f, -0.8f, 2.1f}};
    Lcg rnd;
    current_instrm.shifts.allocate(nx);
    for (int t = 1; t <= nx; ++t) current_instrm.shifts(t) = 6.0f * rnd.next() - 3.0f;
    cal.active.allocate(nz, nx, 1);
    for (int t = 1; t <= nx; ++t)
        for (int p = 1; p <= nz; ++p)
            if (rnd.next() < 0.02f) cal.active(p, t) = 0;
    const std::optional<VirtualDetector> vd =
        set_virtual_detector(current_instrm, -20.0f, 95.0f, 0.05f, false, console);
    ASSERT_TRUE(vd);
    const std::int32_t nv = vd->instrm.np_vert;
    for (const bool shifts : {false, true}) {
        const PixelPlacer placer(real(), *vd, nz, nx, shifts);
        ASSERT_TRUE(placer.separable());
        for (const float nd : {0.0f, 0.37f, -2.1f, 11.3f}) {
            const std::vector<std::int32_t> rows = placer.rows(nd);
            ASSERT_EQ(rows.size(), placer.pixels());
            long placed = 0, mismatches = 0;
            for (const float gd : {-60.0f, -1.234567f, 0.0f, 17.0125f, 37.85f, 79.375f, 110.3f, 156.0f}) {
                for (int t = 0; t < nx; ++t) {
                    const std::int32_t col = placer.column(t, gd);
                    for (int p = 0; p < nz; ++p) {
                        const std::size_t j = static_cast<std::size_t>(t * nz + p);
                        const std::int32_t by_table = col < 0 || rows[j] < 0 ? -1 : col * nv + rows[j];
                        const std::int32_t by_pixel = placer.place(j, gd, nd);
                        placed += by_pixel >= 0;
                        if (by_table != by_pixel && ++mismatches <= 5)
                            ADD_FAILURE() << "shifts " << shifts << " nu " << nd << " gamma " << gd << " tube " << t
                                          << " pixel " << p << ": table " << by_table << ", conversion " << by_pixel;
                    }
                }
            }
            EXPECT_EQ(mismatches, 0) << "shifts " << shifts << " nu " << nd;
            // Most pixels of the frames inside the range land; the nu of 11.3 puts rows off the detector.
            EXPECT_GT(placed, nd == 11.3f ? 0 : 3 * nz * nx) << "shifts " << shifts << " nu " << nd;
        }
    }
    // A flat detector's rows depend on gamma as well: no tables.
    current_instrm.ipsd = 2;
    VirtualDetector flat = *vd;
    flat.instrm.ipsd = 2;
    EXPECT_FALSE(PixelPlacer(real(), flat, nz, nx, false).separable());
}

// A virtual detector of the real detector's own geometry, centred on the
// frame: every pixel (p, t) lands in virtual pixel (p, t), none is dropped.
TEST_F(VirtualDetectorTest, IdenticalGeometryPlacesEveryPixelOnItself) {
    const int nz = 6, nx = 5;
    struct Case {
        int ipsd;
        float gamma, nu;
    };
    for (const Case& c : {Case{3, 37.3f, 0.0f}, Case{3, -12.0f, 2.5f}, Case{2, 37.3f, 0.0f}, Case{2, 80.0f, -1.0f}}) {
        SCOPED_TRACE(::testing::Message() << "ipsd " << c.ipsd << " gamma " << c.gamma << " nu " << c.nu);
        reset_tube_state();
        set_tube_instrument(nz, nx);
        current_instrm.ipsd = c.ipsd;
        VirtualDetector vd;
        vd.instrm = current_instrm;
        vd.ga_d = c.gamma;
        const PixelPlacer placer(real(), vd, nz, nx, false);
        ASSERT_EQ(placer.pixels(), static_cast<std::size_t>(nz * nx));
        for (int t = 1; t <= nx; ++t)
            for (int p = 1; p <= nz; ++p) {
                const int j = (t - 1) * nz + (p - 1);
                EXPECT_EQ(placer.place(static_cast<std::size_t>(j), c.gamma, c.nu), j)
                    << "pixel " << p << " tube " << t;
            }
        // Inactive pixels go nowhere.
        cal.active.allocate(nz, nx, 1);
        cal.active(2, 3) = 0;
        EXPECT_EQ(PixelPlacer(real(), vd, nz, nx, false).place(static_cast<std::size_t>(2 * nz + 1), c.gamma, c.nu),
                  -1);
    }
}

// The detector of a whole run forecast from the scans learnt: scans that
// start a like step apart give the detector of them all from the first two;
// one scan gives its own; a scan without angles teaches nothing.
TEST_F(VirtualDetectorTest, TheDetectorOfTheWholeRunIsForecastFromTheScansLearnt) {
    set_tube_instrument(4, 2);
    std::vector<NexusRun> scans;
    for (int i = 0; i < 6; ++i) scans.push_back(make_scan(4, 2, 5, 20.0f + 0.75f * static_cast<float>(i), 0.25f));
    const std::optional<VirtualDetector> all = captured_construct(scans);
    ASSERT_TRUE(all);
    const std::optional<VirtualDetector> one = captured_construct({scans[0]});
    ASSERT_TRUE(one);
    GammaSpan span;
    EXPECT_EQ(span.forecast(6.0, current_instrm).columns, 0.0);
    span.learn(NexusRun{});
    EXPECT_EQ(span.forecast(6.0, current_instrm).columns, 0.0);
    span.learn(scans[0]);
    EXPECT_EQ(span.forecast(1.0, current_instrm).columns, static_cast<double>(one->image.extent(2)));
    span.learn(scans[1]);
    const VirtualDetectorSize forecast = span.forecast(6.0, current_instrm);
    EXPECT_EQ(forecast.rows, static_cast<double>(all->image.extent(1)));
    EXPECT_EQ(forecast.columns, static_cast<double>(all->image.extent(2)));
}

TEST_F(VirtualDetectorTest, TextsAndWarningsForThePattern) {
    set_tube_instrument(4, 2);
    std::vector<NexusRun> scans = {make_scan(4, 2, 3, 10.0f, 0.5f), make_scan(4, 2, 3, 11.0f, 0.5f)};
    scans[0].experiment_id = "exp-42";
    scans[0].filcod = "000101";
    scans[1].filcod = "000102";
    scans[0].user = "smith";
    scans[0].local_contact = "jones";
    scans[1].end_time = "02-Jan-24 10:00:00";
    scans[0].temperature = 10.0f;
    scans[1].temperature = 21.0f;
    scans[0].set_temp = 5.0f;
    scans[1].wavelength = 2.6f;
    scans[1].data_ordering = "topleftrowmajor";

    const std::optional<VirtualDetector> vd =
        construct_virtual_detector(scans, 2, real(), {.monitor = 100000.0f}, console);
    const std::string out = console.str();
    ASSERT_TRUE(vd) << err_msg();
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(out.rfind(" => Computing virtual detector common for all scans\n", 0), 0u) << out;
    EXPECT_NE(out.find("        Warning! Wavelengths from instrument and nexus differ! Instrument wavelength will be "
                       "used\n        Wavelength (instrument): 2.5200\n        Wavelength (nexus): 2.6000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("        Data ordering (instrument): bottomleftcolmajor\n"
                       "        Data ordering (nexus)     : topleftrowmajor\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Wavelengths"), out.rfind("Wavelengths"));  // the first scan agrees
    EXPECT_NE(out.find(" => Averaging counts for virtual pixels\n"), std::string::npos);

    const PatternTexts& t = vd->texts;
    EXPECT_EQ(t.title, "exp-42");
    EXPECT_EQ(t.info, " Numors: 000101 - 000102  smith  jones  02-Jan-24 10:00:00");
    EXPECT_EQ(t.norm, "   100000.00      ");
    EXPECT_EQ(t.monitor, 100000.0f);
    EXPECT_EQ(t.tsamp, 31.0f / 2.0f);
    EXPECT_EQ(t.tset, 5.0f);
    EXPECT_EQ(t.cal, "Calibration shift of detectors not applied");
    // No counts: every reached pixel averages to 0, the others stay empty.
    int reached = 0;
    for (long j = 0; j < vd->image.size(); ++j) {
        if (vd->nsamples.data()[j] > 0) {
            ++reached;
            EXPECT_EQ(vd->image.data()[j], 0.0f);
            EXPECT_EQ(vd->variance.data()[j], 0.0f);
        } else {
            EXPECT_EQ(vd->image.data()[j], -1.0f);
            EXPECT_EQ(vd->variance.data()[j], 0.0f);
        }
    }
    EXPECT_GT(reached, 0);

    EXPECT_EQ(captured_construct(scans, 1000.0f, true, "  tube.cal")->texts.cal, "Calibration file:   tube.cal");
    current_instrm.alphas_given = false;
    EXPECT_EQ(captured_construct(scans, 1000.0f, true)->texts.cal,
              "Calibration file: unspecified, but full callibration is applied");
    current_instrm.alphas_given = true;
    EXPECT_EQ(captured_construct(scans, 1000.0f, true)->texts.cal, "Calibration data obtained from the *.geom file");
}

TEST_F(VirtualDetectorTest, ScansOfDifferentStepsAreNotCombined) {
    set_tube_instrument(4, 2);
    const std::vector<NexusRun> good = {make_scan(4, 2, 5, 10.0f, 0.5f), make_scan(4, 2, 5, 12.0f, 0.505f)};
    EXPECT_TRUE(captured_construct(good));
    ASSERT_FALSE(err_vorn.flag) << err_msg();

    const std::vector<NexusRun> bad = {make_scan(4, 2, 5, 10.0f, 0.5f), make_scan(4, 2, 5, 12.0f, 0.52f)};
    EXPECT_FALSE(captured_construct(bad));
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(err_msg(), "Scans with different scan steps cannot be combined");
}

TEST_F(VirtualDetectorTest, ScansThatCannotBeCombinedAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(std::vector<NexusRun>&, CalibrationDetector&);
        const char* message;
    };
    const Case cases[] = {
        {"one frame", [](std::vector<NexusRun>& s, CalibrationDetector&) { s[1] = make_scan(4, 2, 1, 10.0f, 0.5f); },
         "Scan 2 (000002) has fewer than two frames: no scan step"},
        {"no gamma step",
         [](std::vector<NexusRun>& s, CalibrationDetector&) { s[0] = make_scan(4, 2, 3, 10.0f, 0.0f); },
         "Scan 1 (000001) has equal first and last gamma: no scan step"},
        {"infinite gamma step",
         [](std::vector<NexusRun>& s, CalibrationDetector&) { s[1].angles(row_gamma, 3) = INFINITY; },
         "Scan 2 (000002): its gamma step is no finite number"},
        {"no gamma", [](std::vector<NexusRun>& s, CalibrationDetector&) { s[0].angles(row_gamma, 1) = NAN; },
         "Scan 1 (000001): its gamma step is no finite number"},
        {"zero monitor", [](std::vector<NexusRun>& s, CalibrationDetector&) { s[1].monitor(2) = 0.0f; },
         "Scan 2 (000002): the monitor of frame 2 is not above zero"},
        {"no counts", [](std::vector<NexusRun>& s, CalibrationDetector&) { s[1].counts.deallocate(); },
         "Scan 2 (000002) lacks the counts of its frames"},
        {"no angles", [](std::vector<NexusRun>& s, CalibrationDetector&) { s[0].angles.deallocate(); },
         "Scan 1 (000001) lacks the gamma and nu of its frames"},
        {"short monitor", [](std::vector<NexusRun>& s, CalibrationDetector&) { s[0].monitor.allocate(2, 1000.0f); },
         "Scan 1 (000001) lacks the monitor of its frames"},
        {"more tubes", [](std::vector<NexusRun>& s, CalibrationDetector&) { s[1] = make_scan(4, 3, 3, 10.0f, 0.5f); },
         "Scan 2 (000002) has more pixels than the instrument's efficiencies"},
        {"no efficiencies", [](std::vector<NexusRun>&, CalibrationDetector&) { current_instrm.alphas.deallocate(); },
         "The instrument holds no pixel efficiencies"},
        {"small calibration", [](std::vector<NexusRun>&, CalibrationDetector& c) { c.active.allocate(3, 2, 1); },
         "Scan 1 (000001) has more pixels than the calibration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_tube_state();
        set_tube_instrument(4, 2);
        std::vector<NexusRun> scans = {make_scan(4, 2, 3, 10.0f, 0.5f), make_scan(4, 2, 3, 11.0f, 0.5f)};
        c.spoil(scans, cal);
        scans[0].filcod = "000001";
        scans[1].filcod = "000002";
        EXPECT_FALSE(captured_construct(scans));
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_vorn.ierr, 1);
        EXPECT_EQ(err_msg(), c.message);
    }
    // No scans at all, or fewer than announced.
    EXPECT_FALSE(construct_virtual_detector({}, 0, real(), {.monitor = 1.0f}, console));
    EXPECT_EQ(err_msg(), "No scans to combine into the virtual detector");
    const std::vector<NexusRun> one = {make_scan(4, 2, 3, 10.0f, 0.5f)};
    EXPECT_FALSE(construct_virtual_detector(one, 2, real(), {.monitor = 1.0f}, console));
    EXPECT_TRUE(err_vorn.flag);
}

// A pixel is never limited in the number of samples it keeps: 1000 samples
// of 10 followed by 500 of 20 all enter its mean.
TEST_F(VirtualDetectorTest, EverySampleOfACrowdedPixelIsKept) {
    set_tube_instrument(2, 1);
    cal.active.allocate(2, 1, 1);
    cal.active(2, 1) = 0;  // only the first pixel of the tube
    std::vector<NexusRun> scans;
    for (int i = 0; i < 1500; ++i)
        scans.push_back(make_scan(2, 1, 2, 0.0f, 1.0f, [i](int, int, int) { return i < 1000 ? 10 : 20; }));
    const std::optional<VirtualDetector> vd =
        construct_virtual_detector(scans, 1500, real(), {.nz_int = 1, .monitor = 1000.0f}, console);
    const std::string out = console.str();
    ASSERT_TRUE(vd) << err_msg();
    EXPECT_EQ(out.find("Warning"), std::string::npos);
    std::int32_t most = 0;
    long where = -1;
    for (long j = 0; j < vd->nsamples.size(); ++j)
        if (vd->nsamples.data()[j] > most) most = vd->nsamples.data()[j], where = j;
    ASSERT_EQ(most, 1500);
    // mean 13.33, deviation 4.71: all within three deviations
    EXPECT_EQ(vd->image.data()[where], 20000.0f * 1.0f * (1.0f / 1500.0f));
}

// Without a calibration table the efficiencies mark the inactive pixels.
TEST_F(VirtualDetectorTest, EfficienciesFromTheInstrumentFileMarkInactivePixels) {
    set_tube_instrument(4, 2);
    const std::vector<NexusRun> scans = {make_scan(4, 2, 3, 10.0f, 0.5f, [](int, int, int) { return 5; })};
    const std::optional<VirtualDetector> every = captured_construct(scans);
    ASSERT_TRUE(every) << err_msg();
    long all = 0;
    for (long j = 0; j < every->nsamples.size(); ++j) all += every->nsamples.data()[j];
    current_instrm.alphas(2, 1) = -1.0f;
    current_instrm.alphas(3, 2) = -1.0f;
    const std::optional<VirtualDetector> vd = captured_construct(scans);
    ASSERT_TRUE(vd) << err_msg();
    long active = 0;
    for (long j = 0; j < vd->nsamples.size(); ++j) {
        active += vd->nsamples.data()[j];
        // No sample of an inactive pixel (efficiency -1) enters a mean.
        if (vd->nsamples.data()[j] > 0) {
            EXPECT_GT(vd->image.data()[j], 0.0f) << j;
        }
    }
    EXPECT_EQ(active, all - 2 * 3);  // two pixels in each of three frames
}

// A frame whose gamma is not a number places none of its pixels.
TEST_F(VirtualDetectorTest, FrameWithoutAGammaPlacesNothing) {
    set_tube_instrument(4, 2);
    std::vector<NexusRun> scans = {make_scan(4, 2, 3, 10.0f, 0.5f, [](int, int, int k) { return k == 2 ? 7 : 0; })};
    scans[0].angles(row_gamma, 2) = std::nanf("");
    const std::optional<VirtualDetector> vd = captured_construct(scans);
    ASSERT_TRUE(vd) << err_msg();
    long reached = 0;  // by frames 1 and 3
    for (long j = 0; j < vd->nsamples.size(); ++j) {
        reached += vd->nsamples.data()[j];
        if (vd->nsamples.data()[j] > 0) {
            EXPECT_EQ(vd->image.data()[j], 0.0f) << j;
        }
    }
    EXPECT_EQ(reached, 2 * 4 * 2);
}
