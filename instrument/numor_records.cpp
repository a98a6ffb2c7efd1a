/*
 * Resets powder and single-crystal numor records and sizes their per-frame arrays. Each init
 * function clears its record by assigning a default-constructed one, then stores whichever sizes
 * are given. The allocate functions rebuild a whole array of records and pass each record through
 * the matching init function.
 */
#include "instrument/numor_records.h"

namespace harvo {

namespace {

// Stores the sizes given and creates the per-frame table and the counts of a
// freshly reset record; shared by the powder and single-crystal records.
template <class Numor>
void store_sizes(Numor& num, std::optional<int> nangles, std::optional<int> npix, std::optional<int> nframes) {
    if (nframes) num.nframes = *nframes;
    if (npix) num.npix = *npix;
    if (nangles) num.nangles = *nangles;
    if (nangles && nframes && *nangles >= 1 && *nframes >= 1)
        num.frame_values.allocate(static_cast<long>(*nangles) + 3, *nframes, 0.0f);
    // counts depends only on npix and nframes; an absent nangles does not stop it being created.
    if (npix && nframes && *npix >= 1 && *nframes >= 1) num.counts.allocate(*npix, *nframes, 0.0f);
}

template <class Numor, class Init>
void allocate_records(int n, std::optional<int> npix, std::optional<int> nangles, std::optional<int> nframes,
                      Array1<Numor>& num, Init init) {
    num.deallocate();
    // n < 1 gives an empty array, and the loop below then does nothing.
    num.allocate(n >= 1 ? n : 0);
    // The sizes are passed on in init's order (nangles before npix), which differs from this
    // function's own parameter order.
    for (long i = 1; i <= num.size(); ++i) init(num(i), nangles, npix, nframes);
}

}  // namespace

void init_powder_numor(PowderNumor& num, std::optional<int> nangles, std::optional<int> npix,
                       std::optional<int> nframes) {
    num = PowderNumor{};
    store_sizes(num, nangles, npix, nframes);
}

void allocate_powder_numors(int n, std::optional<int> npix, std::optional<int> nangles, std::optional<int> nframes,
                            Array1<PowderNumor>& num) {
    allocate_records(n, npix, nangles, nframes, num, init_powder_numor);
}

void init_sxtal_numor(SxtalNumor& num, std::optional<int> nangles, std::optional<int> npix,
                      std::optional<int> nframes) {
    num = SxtalNumor{};
    store_sizes(num, nangles, npix, nframes);
}

void allocate_sxtal_numors(int n, std::optional<int> npix, std::optional<int> nangles, std::optional<int> nframes,
                           Array1<SxtalNumor>& num) {
    allocate_records(n, npix, nangles, nframes, num, init_sxtal_numor);
}

}  // namespace harvo
