// One frame of a single-crystal numor laid out as a two-dimensional detector image.
//
// The frame argument is the column of the record's counts (counted from 1).
// A frame the record does not hold, or one with fewer counts than the image
// needs, is reported through err_vorn (flag, ierr 1) and nothing is read.
#pragma once

#include <optional>
#include <string_view>

#include "core/farray.h"
#include "instrument/numor_records.h"

namespace harvo {

// Fills counts (the caller's p x q array, zeroed first) with the frame in the
// layout of the machine (k8, k12, k17, k22, k22_hb, kq33 or 1, any case). The
// integer form truncates the K8 and K12 counts and rounds the others.
void get_counts_int(int frame, const SxtalNumor& numor, std::string_view machine, Array2<int>& counts);
void get_counts_real(int frame, const SxtalNumor& numor, std::string_view machine, Array2<float>& counts);

// Fills image(horizontal pixel, vertical pixel) over the pixels of the current
// instrument in the ordering given (1 to 4; any other leaves the image as it
// is), then, with apply_alphas true, multiplies it by the pixel efficiencies
// of the current instrument, element by element over the image.
void get_single_frame_2d(int frame, int ordering, const SxtalNumor& numor, Array2<float>& image,
                         std::optional<bool> apply_alphas = std::nullopt);

}  // namespace harvo
