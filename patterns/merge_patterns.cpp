#include "patterns/merge_patterns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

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

// The grid of the merged pattern.
struct Grid {
    float xmin = 0.0f;
    float xmax = 0.0f;
    float step = 0.0f;
    int npts = 0;
};

// From the lowest xmin to the highest xmax of the sources: with the given
// step, or with as many points as the largest source. Nothing after setting
// the failure when no step can be made.
std::optional<Grid> merge_grid(const std::vector<Source>& src, std::optional<float> step_given) {
    Grid g{src[0].pat->xmin, src[0].pat->xmax, 0.0f, 0};
    int nmax = src[0].pat->npts;
    for (const Source& s : src) {
        g.xmin = std::min(g.xmin, s.pat->xmin);
        g.xmax = std::max(g.xmax, s.pat->xmax);
        nmax = std::max(nmax, s.pat->npts);
    }
    if (step_given) {
        g.step = *step_given;
        g.npts = grid_points(g.xmin, g.xmax, g.step);
        return g;
    }
    if (nmax < 2) {
        set_code_and_message(1, "Add_Patterns@DIFFPAT: Number of Points in the new Pattern was zero! ");
        return std::nullopt;
    }
    g.step = (g.xmax - g.xmin) / static_cast<float>(nmax - 1);
    if (std::fabs(g.step) <= std::numeric_limits<float>::epsilon()) {
        set_code_and_message(1, "Add_Patterns@DIFFPAT: Step size in the new Pattern was close to zero! ");
        return std::nullopt;
    }
    g.npts = nmax;
    return g;
}

// Intensity and standard deviation of the merged pattern at one abscissa.
class PointMerger {
  public:
    explicit PointMerger(const std::vector<Source>& src)
        : src_(src), yc_(src.size()), vc_(src.size()), rejected_(src.size()) {}

    // y and sigma at x: the sources that cover x, interpolated, strays
    // rejected, averaged; y 0 and sigma 1 when none is left.
    std::pair<float, float> at(float x) {
        cover(x);
        if (cover_.size() >= 3) reject_strays();
        float ysum = 0.0f, vsum = 0.0f;
        int c = 0;
        for (std::size_t j : cover_) {
            if (rejected_[j]) continue;
            ysum += yc_[j];
            vsum += vc_[j];
            ++c;
        }
        if (c == 0) return {0.0f, 1.0f};
        return {ysum / static_cast<float>(c), std::sqrt(vsum / static_cast<float>(c))};
    }

  private:
    // The sources whose range holds x, with their values and variances there.
    void cover(float x) {
        cover_.clear();
        for (std::size_t j = 0; j < src_.size(); ++j) {
            const Source& s = src_[j];
            if (s.x.empty() || !(s.pat->xmin <= x && x <= s.pat->xmax)) continue;
            cover_.push_back(j);
            yc_[j] = value_at(x, s.x, s.y);
            vc_[j] = value_at(x, s.x, s.var);
            rejected_[j] = false;
        }
    }

    // Rejects the values straying by more than 20% from the mean of the
    // others, the lowest and the highest left out of that mean.
    void reject_strays() {
        std::size_t jmin = cover_[0], jmax = cover_[0];
        for (std::size_t j : cover_) {
            if (yc_[j] < yc_[jmin]) jmin = j;
            if (yc_[j] > yc_[jmax]) jmax = j;
        }
        float sum = 0.0f;
        int count = 0;
        for (std::size_t j : cover_) {
            if (j == jmin || j == jmax) continue;
            sum += yc_[j];
            ++count;
        }
        const float avg = sum / static_cast<float>(count);
        // A zero mean makes every non-zero contribution stray (infinite
        // ratio) and keeps the zero ones (0 * inf is no number).
        const float inv = 1.0f / avg;
        for (std::size_t j : cover_) rejected_[j] = std::fabs((yc_[j] - avg) * inv) > 0.2f;
    }

    const std::vector<Source>& src_;
    std::vector<std::size_t> cover_;
    std::vector<float> yc_, vc_;
    std::vector<bool> rejected_;
};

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
    const std::optional<Grid> grid = merge_grid(src, step_given);
    if (!grid) return;

    allocate_pattern(result, grid->npts);
    PointMerger merger(src);
    for (int i = 1; i <= grid->npts; ++i) {
        const float x = grid->xmin + static_cast<float>(i - 1) * grid->step;
        result.x(i) = x;
        std::tie(result.y(i), result.sigma(i)) = merger.at(x);
    }

    result.sigma_is_variance = false;
    result.xmin = grid->xmin;
    result.xmax = grid->xmax;
    result.step = grid->step;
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
