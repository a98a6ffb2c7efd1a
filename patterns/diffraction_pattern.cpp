/*
 * Sizes and releases the per-point arrays of diffraction patterns, and checks a planned allocation
 * against an optional memory hold. Callers ask hold_for first, then call allocate_pattern.
 * Extended records also get their auxiliary arrays and allocation flags.
 */
#include "patterns/diffraction_pattern.h"

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/memory_limit.h"

namespace harvo {

bool hold_for(const PatternHold& hold, double bytes, std::string_view what) {
    // An empty hold allows everything; a refusing hold leaves a memory error naming `what`.
    if (!hold || hold(bytes)) return true;
    set_memory_error(what);
    return false;
}

void allocate_pattern(DiffPattern& pat, std::optional<int> npts) {
    clear_error();
    const int n = npts.value_or(pat.npts);
    if (n < 1) {
        set_error(1, "Allocate_Pattern@DIFFPATT: Failed the attempt to allocate a DiffPat_Type!");
        return;
    }
    pat.npts = n;
    pat.x.allocate(n, 0.0f);
    pat.y.allocate(n, 0.0f);
    pat.sigma.allocate(n, 0.0f);
    // Only extended records carry these arrays; contributions start at 0.
    if (DiffPatternE* e = as_extended(pat)) {
        e->aux_y2.allocate(n, 0.0f);
        e->aux_y1.allocate(n, 0.0f);
        e->point_status.allocate(n, 1);
        e->contributions.allocate(n, 0);
        e->x_allocated = e->y_allocated = e->sigma_allocated = true;
        e->aux_y1_allocated = e->aux_y2_allocated = e->point_status_allocated = true;
    }
}

void deallocate_pattern(DiffPattern& pat, std::string_view mode) {
    // Upper-cased, left-adjusted and cut to five characters, so " data" matches "DATA".
    const std::string m = trim(fixlen(adjustl(to_upper(mode)), 5));
    DiffPatternE* e = as_extended(pat);
    if (m == "DATA") {
        pat.sigma.deallocate();
        if (!e) return;
        e->aux_y1.deallocate();
        e->aux_y2.deallocate();
        e->point_status.deallocate();
        e->sigma_allocated = e->aux_y1_allocated = e->aux_y2_allocated = e->point_status_allocated = false;
    } else if (!e) {
        return;
    } else if (m == "DATAS") {
        e->aux_y1.deallocate();
        e->aux_y2.deallocate();
        e->point_status.deallocate();
        e->aux_y1_allocated = e->aux_y2_allocated = e->point_status_allocated = false;
    } else if (m == "RIETV") {
        e->point_status.deallocate();
        e->point_status_allocated = false;
    } else if (m == "GRAPH") {
        e->aux_y1.deallocate();
        e->aux_y2.deallocate();
        e->aux_y1_allocated = e->aux_y2_allocated = false;
    }
}

}  // namespace harvo
