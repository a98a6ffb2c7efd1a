// Matrix inverses: closed forms, LU and complex Gauss-Jordan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/matrix_inverse.h"
#include "maths_test_util.h"

namespace harvo {
namespace {

using testing::expect_failure;
using testing::expect_near_matrix;
using testing::expect_no_failure;
using testing::matmul;
using testing::rows;
using testing::scaled_identity;

// The message from the general LU path, expected below for order 5 and for the 5x5 with a NaN.
constexpr const char* kInvertMsg = "Invert_Matrix@VORN_Maths: Singular Matrix using LU_Decomp procedure";

class InverseTest : public ::testing::Test {
  protected:
    // Each test starts with a clear error state, so its failure checks see only its own calls.
    void SetUp() override { clear_error(); }
};

TEST_F(InverseTest, ClosedFormsOfOrdersTwoToFour) {
    // det = 4·6 - 7·2 = 10, so the inverse is [[6, -7], [-2, 4]]/10.
    expect_near_matrix(inverse_matrix_r(rows<float>({{4, 7}, {2, 6}})), rows<float>({{0.6f, -0.7f}, {-0.2f, 0.4f}}),
                       1e-6f);
    const Array2<float> a3 = rows<float>({{2, 0, 1}, {1, 3, 2}, {1, 1, 2}});
    // The order 3 and 4 inverses are checked by multiplying them with the original and comparing
    // the product with the identity.
    expect_near_matrix(matmul(a3, inverse_matrix_r(a3)), scaled_identity<float>(3, 1.0f), 1e-6f);
    const Array2<float> a4 = rows<float>({{1, 0, 2, -1}, {3, 0, 0, 5}, {2, 1, 4, -3}, {1, 0, 5, 0}});
    expect_near_matrix(matmul(a4, inverse_matrix_r(a4)), scaled_identity<float>(4, 1.0f), 1e-5f);
    // Integer input gives a float inverse, exact here with tolerance 0.
    expect_near_matrix(inverse_matrix_i(rows<int>({{2, 0}, {0, 4}})), rows<float>({{0.5f, 0}, {0, 0.25f}}), 0.0f);
    expect_no_failure();
}

TEST_F(InverseTest, OrientationMatrixOverload) {
    Mat3 ub;
    ub(1, 1) = 0.2f;
    ub(1, 2) = 0.01f;
    ub(2, 2) = 0.25f;
    ub(2, 3) = -0.02f;
    ub(3, 1) = 0.03f;
    ub(3, 3) = 0.125f;
    // ub·inv is compared with the identity entry by entry, to 1e-6.
    const Mat3 inv = inverse_matrix_r(ub);
    for (long i = 1; i <= 3; ++i) {
        for (long j = 1; j <= 3; ++j) {
            float s = 0.0f;
            for (long k = 1; k <= 3; ++k) s += ub(i, k) * inv(k, j);
            EXPECT_NEAR(s, i == j ? 1.0f : 0.0f, 1e-6f);
        }
    }
    expect_no_failure();
}

TEST_F(InverseTest, SmallDeterminantIsReportedAndStillInverted) {
    const Array2<float> inv = inverse_matrix_r(scaled_identity<float>(3, 0.01f));
    expect_failure("MATINV3_R@MATHS: Determinant is zero, singular matrix!");
    expect_near_matrix(inv, scaled_identity<float>(3, 100.0f), 1e-3f);

    Mat3 b;
    clear_error();
    // The fixed-size call reports the same case by returning false and setting err_vorn.ierr to 1.
    EXPECT_FALSE(matinv3_r(b, testing::fixed<float, 3>(scaled_identity<float>(3, 0.01f))));
    EXPECT_EQ(err_vorn.ierr, 1);
}

// A singular matrix may leave Inf or NaN in the result only together with the failure.
TEST_F(InverseTest, NonFiniteInverseAlwaysComesWithTheFailure) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        Array2<float> a;
        const char* msg;
    };
    // Each case must end with its order's message: the closed-form message for orders 2 to 4 and
    // kInvertMsg for the 5x5.
    const Case cases[] = {
        {"exactly singular 2x2", rows<float>({{1, 2}, {2, 4}}),
         "MATINV2_R@MATHS: Determinant is zero, singular matrix!"},
        {"exactly singular 3x3", rows<float>({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}),
         "MATINV3_R@MATHS: Determinant is zero, singular matrix!"},
        {"zero 3x3", Array2<float>(3, 3, 0.0f), "MATINV3_R@MATHS: Determinant is zero, singular matrix!"},
        // Singular, but the determinant overflows to Inf - Inf = NaN.
        {"huge singular 2x2", rows<float>({{1e20f, 1e20f}, {1e20f, 1e20f}}),
         "MATINV2_R@MATHS: Determinant is zero, singular matrix!"},
        {"huge singular 3x3", rows<float>({{1e20f, 1e20f, 0}, {1e20f, 1e20f, 0}, {0, 0, 1}}),
         "MATINV3_R@MATHS: Determinant is zero, singular matrix!"},
        {"infinite 4x4", rows<float>({{inf, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}),
         "MATINV4_R@MATHS: Determinant is zero, singular matrix!"},
        {"NaN 5x5",
         [] {
             Array2<float> m = scaled_identity<float>(5, 1.0f);
             m(2, 3) = std::nanf("");
             return m;
         }(),
         kInvertMsg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_error();
        // The result is discarded; only the message is checked.
        inverse_matrix_r(c.a);
        expect_failure(c.msg);
    }
    Mat3 b;
    clear_error();
    EXPECT_FALSE(matinv3_r(b, testing::fixed<float, 3>(rows<float>({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}))));
    EXPECT_EQ(err_vorn.ierr, 1);
}

TEST_F(InverseTest, ShapeFailuresGiveAZeroResult) {
    struct Case {
        long n1, n2;
        const char* what;  // "dimension" or "square"
    };
    // An extent of 1 on either side gives the 'dimension' message, even for the square 1x1, and it
    // takes precedence over non-square shapes (3x1, 1x3). Only 2x3 reaches the 'square' message.
    const Case cases[] = {{1, 1, "dimension"}, {2, 3, "square"}, {3, 1, "dimension"}, {1, 3, "dimension"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n1) + "x" + std::to_string(c.n2));
        const bool dim = std::string(c.what) == "dimension";
        auto msg = [&](const char* kind) {
            return dim ? std::string("Inverse_Matrix@VORN_Maths: The dimension of the ") + kind +
                             " arrary have to be > 1!"
                       : std::string("Inverse_Matrix@VORN_Maths: The ") + kind + " arrary have to be square NxN!";
        };
        clear_error();
        // Every failure returns an n1 x n1 zero matrix, sized by the first extent.
        EXPECT_EQ(inverse_matrix_r(Array2<float>(c.n1, c.n2, 3.0f)), Array2<float>(c.n1, c.n1, 0.0f));
        expect_failure(msg("real"));
        EXPECT_EQ(inverse_matrix_i(Array2<int>(c.n1, c.n2, 3)), Array2<float>(c.n1, c.n1, 0.0f));
        expect_failure(msg("integer"));
        EXPECT_EQ(inverse_matrix_c(Array2<Complex>(c.n1, c.n2, 3.0f)), Array2<Complex>(c.n1, c.n1, 0.0f));
        expect_failure(msg("complex"));
    }
}

TEST_F(InverseTest, GeneralRealInverseThroughLu) {
    // Order 5 goes through LU: identity in, identity out, with perm 1..5.
    EXPECT_EQ(inverse_matrix_r(scaled_identity<float>(5, 1.0f)), scaled_identity<float>(5, 1.0f));
    Array2<float> b;
    Array1<int> perm;
    invert_matrix_r(scaled_identity<float>(5, 1.0f), b, perm);
    EXPECT_EQ(perm, (Array1<int>{1, 2, 3, 4, 5}));

    const Array2<float> a =
        rows<float>({{2, -1, 0, 3, 1}, {4, 1, 2, 0, -2}, {-1, 3, 5, 1, 0}, {0, 2, -3, 4, 1}, {1, 0, 1, -1, 6}});
    // The real result is checked as a·inv(a) and the integer result as inv(a)·a, each against the
    // identity.
    expect_near_matrix(matmul(a, inverse_matrix_r(a)), scaled_identity<float>(5, 1.0f), 1e-5f);
    expect_near_matrix(
        matmul(inverse_matrix_i(rows<int>(
                   {{2, -1, 0, 3, 1}, {4, 1, 2, 0, -2}, {-1, 3, 5, 1, 0}, {0, 2, -3, 4, 1}, {1, 0, 1, -1, 6}})),
               a),
        scaled_identity<float>(5, 1.0f), 1e-5f);
    expect_no_failure();
}

TEST_F(InverseTest, GeneralRealFailuresReturnTheFactors) {
    Array2<float> zero_row = scaled_identity<float>(5, 1.0f);
    zero_row(3, 3) = 0.0f;
    // Row 3 is now all zero, which is caught before any elimination, so the returned matrix equals
    // the input.
    EXPECT_EQ(inverse_matrix_r(zero_row), zero_row);
    expect_failure(kInvertMsg);

    // Every pivot passes 2^-23 but the determinant (about 1E-42) is below 2^-126.
    clear_error();
    const Array2<float> tiny = scaled_identity<float>(7, 1e-6f);
    // The factors of a diagonal matrix are the matrix itself, so the input comes back unchanged.
    EXPECT_EQ(inverse_matrix_r(tiny), tiny);
    expect_failure(kInvertMsg);

    // The perm record is written before the failure as well.
    clear_error();
    Array2<float> b;
    Array1<int> perm;
    // Row 3 is all zero, so the failure comes before any exchange is recorded, and perm stays 1..5
    // even though rows 1 and 2 are swapped.
    invert_matrix_r(rows<float>({{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}}),
                    b, perm);
    expect_failure(kInvertMsg);
    EXPECT_EQ(perm, (Array1<int>{1, 2, 3, 4, 5}));
}

TEST_F(InverseTest, ComplexInverses) {
    const Complex i(0.0f, 1.0f);
    expect_near_matrix(inverse_matrix_c(rows<Complex>({{i, 0.0f}, {0.0f, i}})), rows<Complex>({{-i, 0.0f}, {0.0f, -i}}),
                       0.0f);
    const Array2<Complex> a3 =
        rows<Complex>({{i, 1.0f, 0.0f}, {2.0f, Complex(1, 1), 1.0f}, {0.0f, 3.0f, Complex(0, -2)}});
    expect_near_matrix(matmul(a3, inverse_matrix_c(a3)), scaled_identity<Complex>(3, 1.0f), 1e-6f);
    const Array2<Complex> a4 = rows<Complex>({{i, 1.0f, 0.0f, 2.0f},
                                              {2.0f, Complex(1, 1), 1.0f, 0.0f},
                                              {0.0f, 3.0f, Complex(0, -2), 1.0f},
                                              {1.0f, 0.0f, i, 4.0f}});
    expect_near_matrix(matmul(a4, inverse_matrix_c(a4)), scaled_identity<Complex>(4, 1.0f), 1e-5f);

    // A permutation of the identity's rows: the inverse is the transpose.
    Array2<Complex> p(5, 5, 0.0f);
    const long to[] = {3, 5, 1, 2, 4};
    // p(r, to(r)) = 1 and pt puts the 1 at (to(r), r), so pt is the transpose of p.
    for (long r = 1; r <= 5; ++r) p(r, to[r - 1]) = 1.0f;
    Array2<Complex> pt(5, 5, 0.0f);
    for (long r = 1; r <= 5; ++r) pt(to[r - 1], r) = 1.0f;
    EXPECT_EQ(inverse_matrix_c(p), pt);

    // A general matrix needs every exchange undone in the right order.
    const Array2<Complex> a5 = rows<Complex>({{1.0f, Complex(2, 1), 0.0f, 3.0f, i},
                                              {Complex(0, 4), 1.0f, 2.0f, 0.0f, 1.0f},
                                              {2.0f, 0.0f, Complex(5, -1), 1.0f, 0.0f},
                                              {0.0f, 3.0f, 1.0f, Complex(1, 2), 2.0f},
                                              {1.0f, 1.0f, 0.0f, 2.0f, Complex(0, 6)}});
    expect_near_matrix(matmul(a5, inverse_matrix_c(a5)), scaled_identity<Complex>(5, 1.0f), 1e-5f);
    expect_no_failure();
}

TEST_F(InverseTest, ComplexFailures) {
    const Array2<Complex> zero(5, 5, 0.0f);
    // Five pivots of 1e-4 are reported as singular, with an all-zero result.
    EXPECT_EQ(inverse_matrix_c(scaled_identity<Complex>(5, 1e-4f)), zero);
    expect_failure("MatInv@VORN_Maths: Singular matrix!");

    clear_error();
    Array2<Complex> last = scaled_identity<Complex>(5, 1e4f);
    last(5, 5) = 1e-8f;
    // Large earlier pivots followed by a last pivot of 1e-8 give the 'Pivot to small' message
    // instead, again with an all-zero result.
    EXPECT_EQ(inverse_matrix_c(last), zero);
    expect_failure("MatInv@VORN_Maths: Pivot to small to work fine!");

    clear_error();
    Array2<Complex> nan = scaled_identity<Complex>(5, 1.0f);
    nan(1, 1) = Complex(std::nanf(""), 0.0f);
    // A NaN pivot is also reported as singular.
    EXPECT_EQ(inverse_matrix_c(nan), zero);
    expect_failure("MatInv@VORN_Maths: Singular matrix!");

    clear_error();
    MatC<2> b;
    // For the all-ones 2x2, 1·1 - 1·1 = 0, so the fixed-size complex call returns false.
    EXPECT_FALSE(matinv2_c(b, testing::fixed<Complex, 2>(Array2<Complex>(2, 2, 1.0f))));
    expect_failure("MATINV2_C@MATHS: Determinant is zero, singular matrix!");
}

}  // namespace
}  // namespace harvo
