// 1-based, column-major arrays with an explicit "allocated" state.
//
// The records of the system hold dynamically sized arrays whose indices count
// from 1 and whose first index varies fastest. An array that was never
// allocated is different from one allocated with zero extent; both report
// size() == 0, allocated() tells them apart.
//
// Indices are checked when HARVO_BOUNDS_CHECK is defined (test and sanitizer
// builds): an index outside the bounds throws std::out_of_range.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace harvo {

namespace detail {
[[noreturn]] inline void array_index_error(const char* what, long i, long lo, long hi) {
    throw std::out_of_range(std::string(what) + ": index " + std::to_string(i) + " outside " + std::to_string(lo) +
                            ".." + std::to_string(hi));
}
inline void check_index(const char* what, long i, long lo, long hi) {
#ifdef HARVO_BOUNDS_CHECK
    if (i < lo || i > hi) array_index_error(what, i, lo, hi);
#else
    (void)what;
    (void)i;
    (void)lo;
    (void)hi;
#endif
}
inline std::size_t checked_extent(long n) {
    if (n < 0) n = 0;
    return static_cast<std::size_t>(n);
}

// An allocator whose elements made without a value are left as they come
// (default-initialised), so that storage a bulk read fills whole is not
// cleared first. Elements given a value are made as usual.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                            std::forward<Args>(args)...);
    }
};
}  // namespace detail

namespace detail {

// What the arrays of every rank share: the extents (the first index varies
// fastest), the "allocated" state and the elements in storage order. The
// arrays add their element access, with the bounds checks.
template <class T, std::size_t Rank, class Alloc>
class ArrayStore {
  public:
    void deallocate() {
        data_.clear();
        data_.shrink_to_fit();
        n_.fill(0);
        allocated_ = false;
    }
    bool allocated() const { return allocated_; }
    long size() const { return static_cast<long>(data_.size()); }
    // Extent along dimension dim (1 the fastest); any other dim: the last one.
    long extent(int dim) const {
        return dim >= 1 && dim <= static_cast<int>(Rank) ? n_[static_cast<std::size_t>(dim - 1)] : n_[Rank - 1];
    }
    void fill(const T& v) { std::fill(data_.begin(), data_.end(), v); }

    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    auto begin() { return data_.begin(); }
    auto end() { return data_.end(); }
    auto begin() const { return data_.begin(); }
    auto end() const { return data_.end(); }
    std::span<T> span() { return data_; }
    std::span<const T> span() const { return data_; }

    bool operator==(const ArrayStore&) const = default;

  protected:
    // Extents n (a negative one counts as 0), every element = init.
    void assign(const std::array<long, Rank>& n, const T& init) {
        data_.assign(set_extents(n), init);
        allocated_ = true;
    }
    // Extents n, the elements made without a value (as the allocator makes them).
    void assign_for_overwrite(const std::array<long, Rank>& n) {
        const std::size_t count = set_extents(n);
        data_.clear();
        data_.resize(count);
        allocated_ = true;
    }
    std::vector<T, Alloc> data_;
    std::array<long, Rank> n_{};

  private:
    std::size_t set_extents(const std::array<long, Rank>& n) {
        std::size_t count = 1;
        for (std::size_t d = 0; d < Rank; ++d) {
            n_[d] = static_cast<long>(checked_extent(n[d]));
            count *= static_cast<std::size_t>(n_[d]);
        }
        return count;
    }
    bool allocated_ = false;
};

}  // namespace detail

// The lower bound is 1 unless allocate_bounds gives another.
template <class T>
class Array1 : public detail::ArrayStore<T, 1, std::allocator<T>> {
  public:
    Array1() = default;
    explicit Array1(long n, const T& init = T{}) { allocate(n, init); }
    Array1(std::initializer_list<T> v) {
        allocate(static_cast<long>(v.size()));
        std::copy(v.begin(), v.end(), this->data_.begin());
    }

    // Allocates indices 1..n (or lb..ub with allocate_bounds), every element = init.
    void allocate(long n, const T& init = T{}) { allocate_bounds(1, n, init); }
    void allocate_bounds(long lb, long ub, const T& init = T{}) {
        this->assign({ub - lb + 1}, init);
        lb_ = lb;
    }
    void deallocate() {
        detail::ArrayStore<T, 1, std::allocator<T>>::deallocate();
        lb_ = 1;
    }
    long lbound() const { return lb_; }
    long ubound() const { return lb_ + this->size() - 1; }

    T& operator()(long i) {
        detail::check_index("Array1", i, lb_, ubound());
        return this->data_[static_cast<std::size_t>(i - lb_)];
    }
    const T& operator()(long i) const {
        detail::check_index("Array1", i, lb_, ubound());
        return this->data_[static_cast<std::size_t>(i - lb_)];
    }

    bool operator==(const Array1&) const = default;

  private:
    long lb_ = 1;
};

template <class T>
class Array2 : public detail::ArrayStore<T, 2, std::allocator<T>> {
  public:
    Array2() = default;
    Array2(long n1, long n2, const T& init = T{}) { allocate(n1, n2, init); }

    void allocate(long n1, long n2, const T& init = T{}) { this->assign({n1, n2}, init); }

    T& operator()(long i, long j) { return this->data_[offset(i, j)]; }
    const T& operator()(long i, long j) const { return this->data_[offset(i, j)]; }
    // Column j (all values of the first index) as a contiguous span.
    std::span<T> column(long j) { return std::span<T>(this->data_.data() + column_start(j), column_size()); }
    std::span<const T> column(long j) const {
        return std::span<const T>(this->data_.data() + column_start(j), column_size());
    }

    bool operator==(const Array2&) const = default;

  private:
    std::size_t offset(long i, long j) const {
        detail::check_index("Array2 dim 1", i, 1, this->n_[0]);
        detail::check_index("Array2 dim 2", j, 1, this->n_[1]);
        return static_cast<std::size_t>((j - 1) * this->n_[0] + (i - 1));
    }
    long column_start(long j) const {
        detail::check_index("Array2 column", j, 1, this->n_[1]);
        return (j - 1) * this->n_[0];
    }
    std::size_t column_size() const { return static_cast<std::size_t>(this->n_[0]); }
};

template <class T>
class Array3 : public detail::ArrayStore<T, 3, detail::DefaultInitAllocator<T>> {
  public:
    Array3() = default;
    Array3(long n1, long n2, long n3, const T& init = T{}) { allocate(n1, n2, n3, init); }

    void allocate(long n1, long n2, long n3, const T& init = T{}) { this->assign({n1, n2, n3}, init); }
    // Allocates without giving the elements a value: only for a read that
    // fills every element, or else sets them (fill) before they are used.
    void allocate_for_overwrite(long n1, long n2, long n3) { this->assign_for_overwrite({n1, n2, n3}); }

    T& operator()(long i, long j, long k) { return this->data_[offset(i, j, k)]; }
    const T& operator()(long i, long j, long k) const { return this->data_[offset(i, j, k)]; }

    bool operator==(const Array3&) const = default;

  private:
    std::size_t offset(long i, long j, long k) const {
        detail::check_index("Array3 dim 1", i, 1, this->n_[0]);
        detail::check_index("Array3 dim 2", j, 1, this->n_[1]);
        detail::check_index("Array3 dim 3", k, 1, this->n_[2]);
        return static_cast<std::size_t>(((k - 1) * this->n_[1] + (j - 1)) * this->n_[0] + (i - 1));
    }
};

// Fixed-size 1-based vector (record components such as angles(5), scan(3)).
template <class T, long N>
struct FVec {
    std::array<T, N> v{};
    T& operator()(long i) {
        detail::check_index("FVec", i, 1, N);
        return v[static_cast<std::size_t>(i - 1)];
    }
    const T& operator()(long i) const {
        detail::check_index("FVec", i, 1, N);
        return v[static_cast<std::size_t>(i - 1)];
    }
    static constexpr long size() { return N; }
    void fill(const T& x) { v.fill(x); }
    T* data() { return v.data(); }
    const T* data() const { return v.data(); }
    auto begin() { return v.begin(); }
    auto end() { return v.end(); }
    auto begin() const { return v.begin(); }
    auto end() const { return v.end(); }
    bool operator==(const FVec&) const = default;
};

// Fixed-size 1-based column-major matrix (3x3 orientation and setting matrices).
template <class T, long N1, long N2>
struct FMat {
    std::array<T, N1 * N2> v{};
    T& operator()(long i, long j) {
        detail::check_index("FMat dim 1", i, 1, N1);
        detail::check_index("FMat dim 2", j, 1, N2);
        return v[static_cast<std::size_t>((j - 1) * N1 + (i - 1))];
    }
    const T& operator()(long i, long j) const {
        detail::check_index("FMat dim 1", i, 1, N1);
        detail::check_index("FMat dim 2", j, 1, N2);
        return v[static_cast<std::size_t>((j - 1) * N1 + (i - 1))];
    }
    static constexpr long extent(int dim) { return dim == 1 ? N1 : N2; }
    void fill(const T& x) { v.fill(x); }
    T* data() { return v.data(); }
    const T* data() const { return v.data(); }
    auto begin() { return v.begin(); }
    auto end() { return v.end(); }
    auto begin() const { return v.begin(); }
    auto end() const { return v.end(); }
    bool operator==(const FMat&) const = default;
};

using Vec3 = FVec<float, 3>;
using Mat3 = FMat<float, 3, 3>;

}  // namespace harvo
