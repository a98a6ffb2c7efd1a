// LU decompositions and determinants.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "core/lu_determinants.h"
#include "maths_test_util.h"

namespace harvo {
namespace {

using testing::expect_failure;
using testing::expect_no_failure;
using testing::rows;

// The value the factorisation puts in place of a too-small pivot; the checks below compare it
// exactly.
constexpr float kFloor = 1.1920929e-7f;  // 2^-23

class LuTest : public ::testing::Test {
  protected:
    // The error state persists between calls, so each test starts clean and its failure checks see
    // only its own calls.
    void SetUp() override { clear_error(); }
};

TEST_F(LuTest, ZeroRowIsSingularBeforeAnythingChanges) {
    Array2<float> a = rows<float>({{1, 2, 3}, {0, 0, 0}, {4, 5, 7}});
    const Array2<float> before = a;
    float d = 7.0f;
    bool singular = false;
    Array1<int> indx;
    // The zero row is caught before any elimination. a stays as given, d is reset from 7 to 1,
    // indx records no exchange, and no error message is raised.
    lu_decomp(a, d, singular, indx);
    EXPECT_TRUE(singular);
    EXPECT_EQ(a, before);
    EXPECT_EQ(d, 1.0f);
    EXPECT_EQ(indx, (Array1<int>{1, 2, 3}));
    expect_no_failure();
}

TEST_F(LuTest, RowExchangeAndBackSubstitution) {
    Array2<float> a = rows<float>({{0, 1}, {1, 0}});
    float d = 0.0f;
    bool singular = true;
    Array1<int> indx;
    // Step 1 exchanges rows 1 and 2 (indx(1) = 2) and step 2 keeps row 2, so the single exchange
    // makes d = -1. Back-substitution then solves [[0,1],[1,0]]·x = (3,5), giving x = (5,3).
    lu_decomp(a, d, singular, indx);
    EXPECT_FALSE(singular);
    EXPECT_EQ(d, -1.0f);
    EXPECT_EQ(indx, (Array1<int>{2, 2}));
    EXPECT_EQ(a, rows<float>({{1, 0}, {0, 1}}));
    Array1<float> b{3.0f, 5.0f};
    lu_backsub(a, indx, b.span());
    EXPECT_EQ(b, (Array1<float>{5.0f, 3.0f}));
}

TEST_F(LuTest, SolvesAGeneralSystemWithPivoting) {
    // 2x + y + z = 5, 4x - 6y = -2, -2x + 7y + 2z = 9: x = (1, 1, 2).
    Array2<float> a = rows<float>({{2, 1, 1}, {4, -6, 0}, {-2, 7, 2}});
    float d = 0.0f;
    bool singular = true;
    Array1<int> indx;
    lu_decomp(a, d, singular, indx);
    ASSERT_FALSE(singular);
    // Each record names the current row or a row below it.
    for (long j = 1; j <= 3; ++j) EXPECT_GE(indx(j), j);
    Array1<float> b{5.0f, -2.0f, 9.0f};
    lu_backsub(a, indx, b.span());
    EXPECT_NEAR(b(1), 1.0f, 1e-5f);
    EXPECT_NEAR(b(2), 1.0f, 1e-5f);
    EXPECT_NEAR(b(3), 2.0f, 1e-5f);
}

TEST_F(LuTest, SmallPivotsAreRaisedToThePositiveFloor) {
    // Equal scaled candidates keep row 1; the second pivot is 0.
    Array2<float> a = rows<float>({{2, 4}, {1, 2}});
    float d = 0.0f;
    bool singular = false;
    Array1<int> indx;
    // The multiplier is 1/2, and the second pivot is 4 - 0.5·4... more precisely 2 - 0.5·4 = 0,
    // which becomes kFloor and marks the matrix singular while d stays 1.
    lu_decomp(a, d, singular, indx);
    EXPECT_TRUE(singular);
    EXPECT_EQ(d, 1.0f);
    EXPECT_EQ(indx, (Array1<int>{1, 2}));
    EXPECT_EQ(a, rows<float>({{2, 4}, {0.5f, kFloor}}));

    // A small negative pivot becomes +2^-23, not -2^-23.
    Array2<float> n = rows<float>({{1, 0}, {1, -1e-8f}});
    // The overload without indx still reports singular.
    lu_decomp(n, d, singular);
    EXPECT_TRUE(singular);
    EXPECT_EQ(n(2, 2), kFloor);
}

TEST_F(LuTest, BadShapesNeverReadOutOfRange) {
    Array2<float> tall(3, 2, 1.0f);
    float d = 0.0f;
    bool singular = false;
    // A non-square matrix is reported as singular rather than factored.
    lu_decomp(tall, d, singular);
    EXPECT_TRUE(singular);

    // Factors, pivot record and right-hand side that do not agree: b untouched.
    const Array2<float> a = rows<float>({{1, 0}, {0, 1}});
    Array1<float> b{3.0f, 5.0f};
    // An indx that is too short, an indx naming row 9 of a 2x2, and a b that is too short each
    // leave the right-hand side as it was.
    lu_backsub(a, Array1<int>{1}, b.span());
    lu_backsub(a, Array1<int>{1, 9}, b.span());
    std::array<float, 1> short_b{1.0f};
    lu_backsub(a, Array1<int>{1, 2}, short_b);
    EXPECT_EQ(b, (Array1<float>{3.0f, 5.0f}));
    EXPECT_EQ(short_b[0], 1.0f);
}

TEST_F(LuTest, DecompositionThroughAPermutationVector) {
    Array2<float> a = rows<float>({{1, 2}, {3, 4}});
    Array1<int> p;
    // Rows are not moved. p(1) = 2 names row 2, (3, 4), as the first pivot row, and it stays
    // intact, while row 1 holds the multiplier 1/3 and its reduced entry 2 - 4/3.
    lu_descomposition(a, p);
    EXPECT_EQ(p, (Array1<int>{2, 1}));
    EXPECT_EQ(a(1, 1), 1.0f / 3.0f);
    EXPECT_EQ(a(1, 2), 2.0f - (1.0f / 3.0f) * 4.0f);
    EXPECT_EQ(a(2, 1), 3.0f);
    EXPECT_EQ(a(2, 2), 4.0f);

    Array2<float> one = rows<float>({{5}});
    // A 1x1 matrix has nothing to eliminate, so p = {1} and the value is unchanged.
    lu_descomposition(one, p);
    EXPECT_EQ(p, (Array1<int>{1}));
    EXPECT_EQ(one(1, 1), 5.0f);
}

TEST_F(LuTest, DispatchersRejectOrdersBelowTwoAndBeyondTheMatrix) {
    const Array2<float> ar = rows<float>({{1, 2}, {3, 4}});
    const Array2<int> ai = rows<int>({{1, 2}, {3, 4}});
    const Array2<Complex> ac = rows<Complex>({{1.0f, 2.0f}, {3.0f, 4.0f}});
    // Orders 1, 0 and -3 are too small and 3 exceeds the 2x2 matrix. Each dispatcher returns zero
    // with the same 'Dimension <=1' message for every case.
    for (int n : {1, 0, -3, 3}) {
        SCOPED_TRACE(n);
        clear_error();
        set_error_verbatim(0, "");  // the flag alone, left as it was
        EXPECT_EQ(determinant_r(ar, n), 0.0f);
        expect_failure("MATHS@DETERMINANT_R: Dimension <=1 for Determinant procedure!", true);
        EXPECT_EQ(determinant_i(ai, n), 0);
        expect_failure("MATHS@DETERMINANT_I: Dimension <=1 for Determinant procedure!", true);
        EXPECT_EQ(determinant_c(ac, n), Complex(0.0f, 0.0f));
        expect_failure("MATHS@DETERMINANT_C: Dimension <=1 for Determinant procedure!", true);
    }
}

TEST_F(LuTest, ClosedFormDeterminants) {
    // Order 2: 1·4 - 2·3 = -2. Order 3 below: 2·(6 - 2) + 1·(1 - 3) = 6.
    EXPECT_EQ(determinant_r(rows<float>({{1, 2}, {3, 4}}), 2), -2.0f);
    EXPECT_EQ(determinant_r(testing::scaled_identity<float>(3, 1.0f), 3), 1.0f);
    EXPECT_EQ(determinant_r(rows<float>({{2, 0, 1}, {1, 3, 2}, {1, 1, 2}}), 3), 6.0f);
    const Array2<float> a4 = rows<float>({{1, 0, 2, -1}, {3, 0, 0, 5}, {2, 1, 4, -3}, {1, 0, 5, 0}});
    EXPECT_EQ(determinant_r(a4, 4), 30.0f);
    // The fixed-size deter4_r must agree with the dispatcher.
    EXPECT_EQ(deter4_r(testing::fixed<float, 4>(a4)), 30.0f);
    // The leading block of a larger matrix.
    EXPECT_EQ(determinant_r(rows<float>({{1, 2, 9}, {3, 4, 9}, {9, 9, 9}}), 2), -2.0f);

    EXPECT_EQ(determinant_i(rows<int>({{2, 0, 1}, {1, 3, 2}, {1, 1, 2}}), 3), 6);
    EXPECT_EQ(determinant_i(rows<int>({{1, 0, 2, -1}, {3, 0, 0, 5}, {2, 1, 4, -3}, {1, 0, 5, 0}}), 4), 30);
    const Complex i(0.0f, 1.0f);
    // i·i - 1·1 = -2, and the diagonal of i below gives i^3 = -i.
    EXPECT_EQ(determinant_c(rows<Complex>({{i, 1.0f}, {1.0f, i}}), 2), Complex(-2.0f, 0.0f));
    EXPECT_EQ(deter3_c(testing::fixed<Complex, 3>(testing::scaled_identity<Complex>(3, i))), Complex(0.0f, -1.0f));
    expect_no_failure();
}

TEST_F(LuTest, IntegerClosedFormsWrapInsteadOfOverflowing) {
    // 65536^2 = 2^32 wraps to 0 in 32-bit arithmetic.
    EXPECT_EQ(deter3_i(testing::fixed<int, 3>(rows<int>({{65536, 0, 0}, {0, 65536, 0}, {0, 0, 1}}))), 0);
    // INT_MAX·2 = 2^32 - 2, which wraps to -2.
    EXPECT_EQ(deter2_i(testing::fixed<int, 2>(rows<int>({{INT_MAX, 0}, {0, 2}}))), -2);
}

TEST_F(LuTest, GeneralOrderThroughLogarithms) {
    // (-2)^5 = -32 comes back only to within 1e-4, while the integer 2^5 = 32 is exact. Order 0
    // gives 1, the empty product.
    EXPECT_NEAR(determinant_r(testing::scaled_identity<float>(5, -2.0f), 5), -32.0f, 1e-4f);
    EXPECT_EQ(determinant_i(testing::scaled_identity<int>(5, 2), 5), 32);
    EXPECT_EQ(detern_r(Array2<float>(3, 3, 0.0f), 0), 1.0f);
    expect_no_failure();

    // The all-ones 5x5 has rank 1, so 0 is returned with a message.
    EXPECT_EQ(determinant_r(Array2<float>(5, 5, 1.0f), 5), 0.0f);
    expect_failure("MATHS@DETERN_R:The array is singular!");
    EXPECT_EQ(detern_i(Array2<int>(5, 5, 1), 5), 0);
    expect_failure("MATHS@DETERN_I:The array is singular!");
    // This reset ensures the next expect_failure sees only the detern_r call below.
    clear_error();
    EXPECT_EQ(detern_r(Array2<float>(2, 2, 1.0f), 5), 0.0f);  // order beyond the matrix
    expect_failure("MATHS@DETERN_R:The array is singular!");
}

TEST_F(LuTest, ComplexGaussJordanDeterminant) {
    const Complex i(0.0f, 1.0f);
    // diag(1..5) times i: i^5 * 120; one row exchange changes the sign.
    Array2<Complex> d(5, 5, Complex(0.0f, 0.0f));
    // The product of the pivots is 120·i^5 = 120i; swapping rows 1 and 4 below makes it -120i.
    for (long k = 1; k <= 5; ++k) d(k, k) = static_cast<float>(k) * i;
    const Complex det = determinant_c(d, 5);
    EXPECT_NEAR(det.real(), 0.0f, 1e-4f);
    EXPECT_NEAR(det.imag(), 120.0f, 1e-3f);
    Array2<Complex> e = d;
    for (long j = 1; j <= 5; ++j) std::swap(e(1, j), e(4, j));
    const Complex dete = detern_c(e, 5);
    EXPECT_NEAR(dete.imag(), -120.0f, 1e-3f);
    expect_no_failure();

    // The running product falls below 2^-23 after the second pivot: no message.
    const Complex tiny = detern_c(testing::scaled_identity<Complex>(5, Complex(1e-4f, 0.0f)), 5);
    // The returned value is that running product, 1e-4·1e-4 = 1e-8, not the full 1e-20.
    EXPECT_NEAR(tiny.real(), 1e-8f, 1e-13f);
    // An all-zero input gives 0 without a message.
    EXPECT_EQ(detern_c(Array2<Complex>(5, 5, Complex(0.0f, 0.0f)), 5), Complex(0.0f, 0.0f));
    expect_no_failure();

    // A large running product with a tiny last pivot: message and the running product.
    Array2<Complex> big = testing::scaled_identity<Complex>(5, Complex(1e4f, 0.0f));
    big(5, 5) = Complex(1e-8f, 0.0f);
    const Complex run = detern_c(big, 5);
    expect_failure("MATHS@DETERN_C: Pivot too small for this complex array!");
    // (1e4)^4·1e-8 = 1e8 is the value returned alongside the message.
    EXPECT_NEAR(run.real() / 1e8f, 1.0f, 1e-5f);
}

TEST_F(LuTest, PseudoDeterminantIsTheSquaredModulus) {
    // |2i|^2 = 4. The triangular 2x2 has determinant (1 + i)·3i = -3 + 3i, whose squared modulus
    // is 9 + 9 = 18.
    EXPECT_NEAR(pseudodeterm_c(rows<Complex>({{Complex(0.0f, 2.0f)}}), 1), 4.0f, 1e-5f);
    EXPECT_NEAR(pseudodeterm_c(rows<Complex>({{Complex(1.0f, 1.0f), 2.0f}, {0.0f, Complex(0.0f, 3.0f)}}), 2), 18.0f,
                1e-4f);
    expect_no_failure();
    // Equal rows make the matrix singular, so it returns 0 with a message.
    EXPECT_EQ(pseudodeterm_c(Array2<Complex>(2, 2, Complex(1.0f, 1.0f)), 2), 0.0f);
    expect_failure("MATHS@PSEUDODETERM: The array is singular!");
}

TEST_F(LuTest, TripleProducts) {
    const Vec3 x{{1, 0, 0}}, y{{0, 1, 0}}, z{{0, 0, 1}};
    // The rows x, y, z form the identity, giving 1; swapping y and z flips the sign.
    EXPECT_EQ(determ_v_r(x, y, z), 1.0f);
    EXPECT_EQ(determ_v_r(x, z, y), -1.0f);
    // The vectors form a triangular matrix, so only the diagonal counts: 2·3·4 = 24.
    EXPECT_EQ(determ_v_i(FVec<int, 3>{{2, 0, 0}}, FVec<int, 3>{{0, 3, 0}}, FVec<int, 3>{{1, 1, 4}}), 24);
}

}  // namespace
}  // namespace harvo
