// One-dimensional diffraction patterns: the base record, the extended record
// that every producer of the system fills, and the sizing of their arrays.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

// Base record. Texts are kept blank-padded to their widths.
class DiffPattern {
  public:
    DiffPattern() = default;
    DiffPattern(const DiffPattern&) = default;
    DiffPattern& operator=(const DiffPattern&) = default;
    virtual ~DiffPattern() = default;

    // Run-time kind identifier of the record.
    virtual std::string_view kind() const { return "VORN_DIFFPATT#DIFFPAT_TYPE"; }

    std::string title = std::string(180, ' ');
    std::string radiation = std::string(20, ' ');
    std::string scat_var = std::string(20, ' ');
    float xmin = 0.0f;
    float xmax = 0.0f;
    float ymin = 0.0f;
    float ymax = 0.0f;
    float step = 0.0f;
    int npts = 0;
    bool sigma_is_variance = true;
    FVec<float, 3> wavelengths{};
    Array1<float> x;
    Array1<float> y;
    Array1<float> sigma;
};

// Extended record: every pattern the system produces is of this kind.
class DiffPatternE : public DiffPattern {
  public:
    std::string_view kind() const override { return "VORN_DIFFPATT#DIFFPAT_E_TYPE"; }

    std::string instrm = std::string(30, ' ');
    std::string info = std::string(512, ' ');
    float monitor = 0.0f;
    float norm_monitor = 0.0f;
    float count_time = 0.0f;
    float tsample = 298.0f;
    float tsetting = 0.0f;
    bool constant_step = false;
    bool x_allocated = false;
    bool y_allocated = false;
    bool sigma_allocated = false;
    bool aux_y1_allocated = false;
    bool aux_y2_allocated = false;
    bool point_status_allocated = false;
    Array1<float> aux_y1;
    Array1<float> aux_y2;
    Array1<int> point_status;
    Array1<int> contributions;
};

// True when the record is of the base kind exactly / of the extended kind.
inline bool is_base_pattern(const DiffPattern& p) { return dynamic_cast<const DiffPatternE*>(&p) == nullptr; }
inline const DiffPatternE* as_extended(const DiffPattern& p) { return dynamic_cast<const DiffPatternE*>(&p); }
inline DiffPatternE* as_extended(DiffPattern& p) { return dynamic_cast<DiffPatternE*>(&p); }

// Books `bytes` more of what a conversion makes (its tables, its pattern)
// before it makes them; false when they cannot be held beside what the run
// holds. None: nothing is booked, nothing refused.
using PatternHold = std::function<bool(double bytes)>;
// Whether `bytes` for `what` may be made (`hold`, when given, books them);
// when not, err_vorn says that memory was wanting for it.
[[nodiscard]] bool hold_for(const PatternHold& hold, double bytes, std::string_view what);

// Sizes the per-point arrays to npts points (the pattern's own npts when not
// given), zero-filled, point status 1. Fewer than 1: error (flag, code 1), nothing changed.
void allocate_pattern(DiffPattern& pat, std::optional<int> npts = std::nullopt);
// Releases groups of arrays by mode ("DATA", "DATAS", "RIETV", "GRAPH", "PRF").
void deallocate_pattern(DiffPattern& pat, std::string_view mode);

}  // namespace harvo
