// Merging patterns that cover overlapping ranges onto one regular grid.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "patterns/diffraction_pattern.h"

namespace harvo {

// Merges the active patterns among the first n (active[j-1] for pattern j;
// patterns beyond the array or the flag list take no part) into result, reset
// first, on a grid from the lowest xmin to the highest xmax: with the given
// step, or with as many points as the largest pattern. At each grid point the
// covering patterns are interpolated linearly; when three or more cover it,
// those straying by more than 20% from the mean of the others (lowest and
// highest left out) are rejected; the rest are averaged (sigma: root of the
// mean variance). The result holds standard deviations (sigma_is_variance
// false). Failures set err_vorn's code to 1 with a message (allocation
// failures also its flag); nothing to merge is such a failure.
void add_patterns(std::span<const DiffPatternE> patterns, int n, const std::vector<bool>& active, DiffPattern& result,
                  std::optional<float> step = std::nullopt);
void add_patterns(std::span<const DiffPattern> patterns, int n, const std::vector<bool>& active, DiffPattern& result,
                  std::optional<float> step = std::nullopt);

}  // namespace harvo
