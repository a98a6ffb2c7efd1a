#include "patterns/merge_patterns.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/interpolation.h"

namespace harvo {

namespace {

// One pattern taking part in the merge, with its table of variances.
struct Source {
    const DiffPattern* pat;
    std::span<const float> x;  // its first npts abscissae
    std::span<const float> y;
    std::vector<float> var;
};

Source make_source(const DiffPattern& p) {
    const long have = std::min({static_cast<long>(std::max(p.npts, 0)), p.x.size(), p.y.size(), p.sigma.size()});
    const auto n = static_cast<std::size_t>(have);
    Source s{&p, std::span<const float>(p.x.data(), n), std::span<const float>(p.y.data(), n), {}};
    s.var.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float sg = p.sigma.data()[k];
        s.var[k] = p.sigma_is_variance ? sg : sg * sg;
    }
    return s;
}

// Value of the table at x. At or past its last abscissa (on the side away
// from the first) the last value holds; a single point gives its own value.
float value_at(float x, std::span<const float> xt, std::span<const float> vt) {
    const std::size_t n = xt.size();
    if (n == 1) return vt[0];
    const bool ascending = xt[n - 1] >= xt[0];
    if (ascending ? x >= xt[n - 1] : x <= xt[n - 1]) return vt[n - 1];
    return linear_interpol(x, xt, vt);
}

void reset_pattern(DiffPattern& p) {
    if (DiffPatternE* e = as_extended(p)) {
        *e = DiffPatternE{};
    } else {
        p = DiffPattern{};
    }
}

// Grid size for a given step: nint((xmax - xmin) / step) + 1; a quotient that
// is no number or lies beyond the integer range (a zero step) gives no points.
int grid_points(float xmin, float xmax, float step) {
    const float q = (xmax - xmin) / step;
    if (!nint_in_range(q)) return 0;
    const long long n = static_cast<long long>(nint(q)) + 1;
    return n > std::numeric_limits<int>::max() ? 0 : static_cast<int>(n);
}

void merge(const std::vector<const DiffPattern*>& all, const std::vector<bool>& active, DiffPattern& result,
           std::optional<float> step_given) {
    reset_pattern(result);
    clear_error();
    std::vector<Source> src;
    for (std::size_t j = 0; j < all.size() && j < active.size(); ++j)
        if (active[j]) src.push_back(make_source(*all[j]));
    if (src.empty()) {
        set_code_and_message(1, "Add_Patterns@DIFFPAT: No active pattern to merge! ");
        return;
    }

    float xmin = src[0].pat->xmin;
    float xmax = src[0].pat->xmax;
    int nmax = src[0].pat->npts;
    for (const Source& s : src) {
        xmin = std::min(xmin, s.pat->xmin);
        xmax = std::max(xmax, s.pat->xmax);
        nmax = std::max(nmax, s.pat->npts);
    }

    float step = 0.0f;
    int npts = 0;
    if (step_given) {
        step = *step_given;
        npts = grid_points(xmin, xmax, step);
    } else {
        if (nmax < 2) {
            set_code_and_message(1, "Add_Patterns@DIFFPAT: Number of Points in the new Pattern was zero! ");
            return;
        }
        step = (xmax - xmin) / static_cast<float>(nmax - 1);
        if (std::fabs(step) <= std::numeric_limits<float>::epsilon()) {
            set_code_and_message(1, "Add_Patterns@DIFFPAT: Step size in the new Pattern was close to zero! ");
            return;
        }
        npts = nmax;
    }

    allocate_pattern(result, npts);
    if (npts >= 1) {
        const std::size_t ns = src.size();
        std::vector<std::size_t> cover;
        std::vector<float> yc(ns), vc(ns);
        std::vector<bool> rejected(ns);
        for (int i = 1; i <= npts; ++i) {
            const float x = xmin + static_cast<float>(i - 1) * step;
            result.x(i) = x;
            cover.clear();
            for (std::size_t j = 0; j < ns; ++j) {
                const Source& s = src[j];
                if (s.x.empty() || !(s.pat->xmin <= x && x <= s.pat->xmax)) continue;
                cover.push_back(j);
                yc[j] = value_at(x, s.x, s.y);
                vc[j] = value_at(x, s.x, s.var);
                rejected[j] = false;
            }
            if (cover.size() >= 3) {
                std::size_t jmin = cover[0], jmax = cover[0];
                for (std::size_t j : cover) {
                    if (yc[j] < yc[jmin]) jmin = j;
                    if (yc[j] > yc[jmax]) jmax = j;
                }
                float sum = 0.0f;
                int count = 0;
                for (std::size_t j : cover) {
                    if (j == jmin || j == jmax) continue;
                    sum += yc[j];
                    ++count;
                }
                const float avg = sum / static_cast<float>(count);
                // A zero mean makes every non-zero contribution stray (infinite
                // ratio) and keeps the zero ones (0 * inf is no number).
                const float inv = 1.0f / avg;
                for (std::size_t j : cover) rejected[j] = std::fabs((yc[j] - avg) * inv) > 0.2f;
            }
            float ysum = 0.0f, vsum = 0.0f;
            int c = 0;
            for (std::size_t j : cover) {
                if (rejected[j]) continue;
                ysum += yc[j];
                vsum += vc[j];
                ++c;
            }
            if (c > 0) {
                result.y(i) = ysum / static_cast<float>(c);
                result.sigma(i) = std::sqrt(vsum / static_cast<float>(c));
            } else {
                result.y(i) = 0.0f;
                result.sigma(i) = 1.0f;
            }
        }
    }

    result.sigma_is_variance = false;
    result.xmin = xmin;
    result.xmax = xmax;
    result.step = step;
    result.ymin = std::numeric_limits<float>::max();
    result.ymax = -std::numeric_limits<float>::max();
    for (float v : result.y) {
        result.ymin = std::min(result.ymin, v);
        result.ymax = std::max(result.ymax, v);
    }
}

template <class P>
std::vector<const DiffPattern*> first_n(std::span<const P> patterns, int n) {
    std::vector<const DiffPattern*> out;
    const std::size_t m = std::min(patterns.size(), static_cast<std::size_t>(std::max(n, 0)));
    for (std::size_t j = 0; j < m; ++j) out.push_back(&patterns[j]);
    return out;
}

}  // namespace

void add_patterns(std::span<const DiffPatternE> patterns, int n, const std::vector<bool>& active, DiffPattern& result,
                  std::optional<float> step) {
    merge(first_n(patterns, n), active, result, step);
}

void add_patterns(std::span<const DiffPattern> patterns, int n, const std::vector<bool>& active, DiffPattern& result,
                  std::optional<float> step) {
    merge(first_n(patterns, n), active, result, step);
}

}  // namespace harvo
