// The instrument record's defaults, the orientation setter and the built-in instruments.
#include <gtest/gtest.h>

#include "core/error_record.h"
#include "instrm_def_fixture.h"
#include "instrument/diffractometer.h"

namespace harvo {
namespace {

using testing_instrm::mat3_rows;
using testing_instrm::reset_instrument_state;

// Row-major UB matrix shared by the tests below; the four-circle built-in instrument is expected
// to load exactly these values into current_orient.ub.
const float kUb[3][3] = {{-0.0989455f, 0.0045075f, -0.1588914f},
                         {0.0671905f, -0.1487497f, -0.0460609f},
                         {-0.1005396f, -0.0642365f, 0.0607861f}};

// Multiplies m by inv and requires each of the nine entries, indexed from 1 as Mat3 does, to lie
// within 1e-5 of the identity; the streamed suffix names the failing entry.
void expect_inverse(const Mat3& m, const Mat3& inv) {
    const Mat3 p = mat3_product(m, inv);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0f : 0.0f, 1e-5) << i << "," << j;
}

TEST(InstrumentRecord, DefaultsKeepTheArrays) {
    reset_instrument_state();
    // alphas is allocated and flagged before the reset so the test can show that
    // init_current_instrument keeps the array and its values but clears alphas_given, num_ang and
    // the motor names.
    current_instrm.alphas.allocate(2, 3, 0.5f);
    current_instrm.alphas_given = true;
    current_instrm.num_ang = 3;
    current_instrm.ang_names(2) = "Omega       ";
    init_current_instrument();
    const Diffractometer& d = current_instrm;
    EXPECT_FALSE(d.alphas_given);
    EXPECT_EQ(d.alphas.extent(1), 2);
    EXPECT_EQ(d.alphas(2, 3), 0.5f);
    // Text fields come back padded to their field widths: 80 columns for info and 30 for
    // data_ordering.
    EXPECT_EQ(d.info, fixlen("Current_Instrument", 80));
    EXPECT_EQ(d.geom, "Eulerian_4C    ");
    EXPECT_EQ(d.data_ordering, fixlen("unknown", 30));
    EXPECT_EQ(d.wave, 0.5f);
    EXPECT_EQ(d.nu_limits(1), -15.0f);
    EXPECT_EQ(d.gam_pos_limits(2), 140.0f);
    EXPECT_EQ(d.ang_velocity(15), 1.0f);
    EXPECT_EQ(d.ang_names(2), std::string(12, ' '));
    EXPECT_EQ(d.num_ang, 0);
    EXPECT_EQ(d.setting, identity_mat3());
    EXPECT_FALSE(current_instrm.is_set);
    EXPECT_FALSE(current_orient.orient_set);
}

TEST(InstrumentRecord, OrientationWithAndWithoutSetting) {
    reset_instrument_state();
    const Mat3 ub = mat3_rows(kUb);
    const Mat3 ident = identity_mat3();
    ASSERT_TRUE(set_current_orient(1.5f, ub, &ident));
    EXPECT_EQ(current_orient.ub, ub);
    EXPECT_EQ(current_orient.wave, 1.5f);
    EXPECT_TRUE(current_orient.orient_set);
    expect_inverse(ub, current_orient.inverse_ub);

    // r turns x into y about z; with a non-identity setting the stored ub becomes r·ub, and the
    // inverse is taken of that product.
    const Mat3 r = mat3_rows({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}});
    ASSERT_TRUE(set_current_orient(1.5f, ub, &r));
    EXPECT_EQ(current_orient.ub, mat3_product(r, ub));
    EXPECT_EQ(current_orient.setting, r);
    expect_inverse(current_orient.ub, current_orient.inverse_ub);

    // Leaving out the setting pointer puts the identity back as the setting, and a successful call
    // leaves err_vorn equal to an empty record.
    ASSERT_TRUE(set_current_orient(2.0f, ub));
    EXPECT_EQ(current_orient.setting, ident);
    EXPECT_EQ(err_vorn, ErrorRecord{});

    // The UB matrix of a large cell has a tiny determinant and is no less valid.
    const Mat3 large_cell = mat3_rows({{0.02f, 0, 0}, {0, 0.015f, 0.001f}, {0, 0, 0.02f}});
    // The matrix is upper triangular, so its determinant is 0.02 × 0.015 × 0.02 = 6e-6; it must
    // still be accepted and inverted.
    ASSERT_TRUE(set_current_orient(1.0f, large_cell));
    expect_inverse(large_cell, current_orient.inverse_ub);
}

// A singular matrix is an error and leaves the orientation as it was.
TEST(InstrumentRecord, SingularOrientationIsRefused) {
    reset_instrument_state();
    ASSERT_TRUE(set_current_orient(1.5f, mat3_rows(kUb)));
    // A valid orientation is stored first so that both refused calls can be compared against it.
    const Orientation before = current_orient;
    EXPECT_FALSE(set_current_orient(1.0f, Mat3{}));
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_NE(err_msg().find("singular"), std::string::npos);
    EXPECT_EQ(current_orient, before);

    clear_error();
    // ub itself is regular here, but the zero third row of the setting makes setting·ub singular,
    // and that product is also refused.
    const Mat3 flat = mat3_rows({{1, 0, 0}, {0, 1, 0}, {0, 0, 0}});
    EXPECT_FALSE(set_current_orient(1.0f, mat3_rows(kUb), &flat));
    EXPECT_EQ(current_orient, before);
}

TEST(InstrumentRecord, BuiltInInstruments) {
    reset_instrument_state();
    // wave_limits is preset so that the check on its second element shows the four-circle default
    // does not overwrite it.
    current_instrm.wave_limits = {{1.0f, 2.0f}};
    set_default_instrument();
    const Diffractometer& d = current_instrm;
    EXPECT_EQ(trim(d.name), "4C-Diff");
    EXPECT_EQ(d.geom, "4C-Diff High-Ch");
    EXPECT_EQ(d.np_vert, 32);
    EXPECT_EQ(d.cgap, 2.0f);
    EXPECT_EQ(d.wave_limits(2), 2.0f);  // untouched for the four-circle instrument
    EXPECT_EQ(d.alphas.extent(1), 32);
    EXPECT_EQ(d.shifts.size(), 32);
    EXPECT_EQ(d.num_ang, 4);
    EXPECT_EQ(trim(d.ang_names(4)), "Phi");
    EXPECT_EQ(d.ang_limits(4, 1), -180.0f);
    EXPECT_EQ(current_orient.wave, 0.71f);
    EXPECT_EQ(current_orient.ub, mat3_rows(kUb));
    EXPECT_TRUE(current_instrm.is_set);

    // Passing true selects the Laue instrument, which replaces the wavelength band, names its
    // first motor gamm and allocates a 1980 × 2560 efficiency array filled with 1.0.
    set_default_instrument(true);
    EXPECT_EQ(trim(d.name), "LaueDiff");
    EXPECT_EQ(d.wave_limits(1), 0.7f);
    EXPECT_EQ(d.wave_limits(2), 5.5f);
    EXPECT_EQ(d.alphas.extent(1), 1980);
    EXPECT_EQ(d.alphas.extent(2), 2560);
    EXPECT_EQ(d.alphas(1980, 2560), 1.0f);
    EXPECT_EQ(d.shifts.size(), 2560);
    EXPECT_EQ(trim(d.ang_names(1)), "gamm");
    EXPECT_EQ(current_orient.wave, 2.0f);

    // A band passed by pointer replaces the Laue instrument's own wavelength limits.
    const FVec<float, 2> band{{0.8f, 3.2f}};
    set_default_instrument(true, &band);
    EXPECT_EQ(d.wave_limits, band);
}

}  // namespace
}  // namespace harvo
