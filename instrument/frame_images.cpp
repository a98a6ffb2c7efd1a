/*
 * Lays one column of a numor's count record out as a two-dimensional image. get_counts, in an
 * integer and a float form, maps the column into the caller's array in a layout chosen by the
 * machine name. get_single_frame_2d sizes the image from the current instrument's pixel counts,
 * applies one of four orderings, and can then multiply by that instrument's pixel efficiencies.
 * Both check through frame_holds that the frame exists and holds enough counts before reading
 * anything. Failures go to the error record through fail; get_counts leaves its array zeroed,
 * get_single_frame_2d leaves the image as it was.
 */
#include "instrument/frame_images.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/words.h"
#include "instrument/diffractometer.h"

namespace harvo {

namespace {

void fail(const std::string& msg) { set_error(1, msg); }

// Whether the record holds the frame with at least n counts; reported otherwise.
bool frame_holds(const SxtalNumor& numor, int frame, std::int64_t n, const char* who) {
    const Array2<float>& c = numor.counts;
    // The frame is a column of counts, so it must lie between 1 and the second extent.
    if (!c.allocated() || frame < 1 || frame > c.extent(2)) {
        fail(std::string(who) + "frame " + std::to_string(frame) + " is not held in the numor");
        return false;
    }
    // n is set against the counts per frame; a 32 x 32 detector, for example, needs 1024.
    if (n > c.extent(1)) {
        fail(std::string(who) + "frame " + std::to_string(frame) + " holds " + std::to_string(c.extent(1)) +
             " counts, " + std::to_string(n) + " needed");
        return false;
    }
    return true;
}

// Toward zero, clamped to the integer range (NaN gives 0).
int trunc_int(float v) {
    // NaN is caught before the conversion, because converting NaN to int is undefined; 2.9 gives 2
    // and -2.9 gives -2.
    if (std::isnan(v)) return 0;
    const double t = std::trunc(static_cast<double>(v));
    if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (t <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(t);
}

template <class T>
void get_counts(int frame, const SxtalNumor& numor, std::string_view machine, Array2<T>& counts) {
    // Zeroed before any check, so every failure below leaves an array of zeros.
    counts.fill(T{});
    const long p = counts.extent(1);
    const long q = counts.extent(2);
    const std::string m = l_case(trim(machine));
    // The K8 and K12 frames run down the first index in the years 71 to 98
    // (characters 22-23 of the header), along the second index otherwise.
    bool down_first = true;
    bool k8_family = false;
    if (m == "k8" || m == "k12") {
        k8_family = true;
        // Example: a header year of 85 reads the frame down the first index; 05 reads it along the
        // second.
        const int y = read_fixed_int(substr(numor.header, 22, 23));
        down_first = y >= 71 && y <= 98;
    } else if (m == "k22_vb") {
        return fail("Can't read K22 Vertical Banana Detector data!");
    } else if (m != "k22_hb" && m != "k22" && m != "kq33" && m != "k17" && m != "1") {
        return fail("Error in Get_Counts: Unknown machine!");
    }
    // p times q is formed in 64 bits so that a large array cannot overflow the count.
    if (!frame_holds(numor, frame, static_cast<std::int64_t>(p) * q, "Error in Get_Counts: ")) return;
    for (long j = 1; j <= q; ++j)
        for (long i = 1; i <= p; ++i) {
            // With p = 4 and q = 3, element (2, 3) is count 2 + 2*4 = 10 when reading down, and
            // (2-1)*3 + 3 = 6 otherwise.
            const float v = numor.counts(down_first ? i + (j - 1) * p : (i - 1) * q + j, frame);
            if constexpr (std::is_same_v<T, int>)
                counts(i, j) = k8_family ? trunc_int(v) : nint(v);
            else
                counts(i, j) = v;
        }
}

}  // namespace

void get_counts_int(int frame, const SxtalNumor& numor, std::string_view machine, Array2<int>& counts) {
    get_counts(frame, numor, machine, counts);
}

void get_counts_real(int frame, const SxtalNumor& numor, std::string_view machine, Array2<float>& counts) {
    get_counts(frame, numor, machine, counts);
}

void get_single_frame_2d(int frame, int ordering, const SxtalNumor& numor, Array2<float>& image,
                         std::optional<bool> apply_alphas) {
    const char* who = "Error in Get_Single_Frame_2D: ";
    // A negative pixel count is treated as zero, so the loops below do not run.
    const long nh = current_instrm.np_horiz < 0 ? 0 : current_instrm.np_horiz;
    const long nv = current_instrm.np_vert < 0 ? 0 : current_instrm.np_vert;
    const bool alphas = apply_alphas.value_or(false);
    // For orderings outside 1 to 4, the size and frame checks and the copy are skipped, but the
    // efficiencies can still be applied.
    const bool placed = ordering >= 1 && ordering <= 4;
    if (placed) {
        if (image.extent(1) < nh || image.extent(2) < nv)
            return fail(std::string(who) + "the image is smaller than the detector");
        if (!frame_holds(numor, frame, static_cast<std::int64_t>(nh) * nv, who)) return;
    }
    // The efficiencies pair with the image index by index, so they must cover it.
    const Array2<float>& eff = current_instrm.alphas;
    // Checked before anything is written, so a failure leaves the image untouched.
    if (alphas && (!eff.allocated() || eff.extent(1) < image.extent(1) || eff.extent(2) < image.extent(2)))
        return fail(std::string(who) + "the pixel efficiencies do not cover the image");

    if (placed) {
        const Array2<float>& c = numor.counts;
        for (long b = 1; b <= nv; ++b)
            for (long a = 1; a <= nh; ++a) {
                long k = 0;
                // With nh = 4 and nv = 3, pixel (2, 3) takes count 10 under orderings 1 and 2, 9
                // under ordering 3 and 3 under ordering 4.
                if (ordering <= 2)
                    k = (b - 1) * nh + a;  // along the horizontal first
                else if (ordering == 3)
                    k = (nh - a) * nv + b;  // along the vertical first, columns from the last
                else
                    k = (nv - b) * nh + (nh - a) + 1;  // both axes reversed
                // Pixels of a larger image that lie beyond the detector keep their values.
                image(a, b) = c(k, frame);
            }
    }
    // The efficiencies apply over the whole image extent, including pixels outside the detector.
    if (alphas)
        for (long b = 1; b <= image.extent(2); ++b)
            for (long a = 1; a <= image.extent(1); ++a) image(a, b) = image(a, b) * eff(a, b);
}

}  // namespace harvo
