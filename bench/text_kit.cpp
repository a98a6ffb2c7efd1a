// Cost of the text kit's hot operations, on one thread: a pattern line of
// three F14.5 fields written to a stream, a block of 8F14.2 records, E and G
// fields, nint, and the clearing of an error record that is already clear.
// Prints the median nanoseconds per operation over a few repeats.
//
//   bench_text_kit [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <streambuf>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"

using namespace harvo;

namespace {

// A stream that counts what it is given and keeps nothing.
class CountingBuf : public std::streambuf {
  public:
    std::size_t count = 0;

  protected:
    int overflow(int c) override {
        ++count;
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

template <class F>
double median_ns(int repeats, long ops, F&& body) {
    std::vector<double> ns;
    for (int k = 0; k < repeats; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double, std::nano> t = std::chrono::steady_clock::now() - t0;
        ns.push_back(t.count() / static_cast<double>(ops));
    }
    std::sort(ns.begin(), ns.end());
    return ns[ns.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 7;
    if (repeats < 1) {
        std::fprintf(stderr, "usage: bench_text_kit [repeats >= 1]\n");
        return 2;
    }
    // A pattern's worth of points: 2theta, counts and their deviation.
    constexpr int n = 1600 * 50;
    std::mt19937 rng(20240611u);
    std::uniform_real_distribution<float> tth(5.0f, 160.0f), counts(0.0f, 90000.0f);
    std::vector<float> x(n), y(n), s(n);
    for (int i = 0; i < n; ++i) {
        x[i] = tth(rng);
        y[i] = counts(rng);
        s[i] = std::sqrt(y[i]);
    }
    CountingBuf buf;
    std::ostream out(&buf);
    long long checksum = 0;

    const double line = median_ns(repeats, n, [&] {
        for (int i = 0; i < n; ++i) fwrite(out, "(3F14.5)", x[i], y[i], s[i]);
    });
    const double block = median_ns(repeats, n, [&] {
        for (int i = 0; i < n; i += 1600)
            fwrite(out, "(8F14.2)", std::vector<float>(y.begin() + i, y.begin() + i + 1600));
    });
    const double eg = median_ns(repeats, 2L * n, [&] {
        for (int i = 0; i < n; ++i) checksum += static_cast<long long>(fformat("(E14.6,G15.8)", y[i], x[i]).size());
    });
    const double rounding = median_ns(repeats, 2L * n, [&] {
        for (int i = 0; i < n; ++i) checksum += nint(x[i] * 7.3f) + nint(static_cast<double>(y[i]) * 0.37);
    });
    const double clearing = median_ns(repeats, n, [&] {
        for (int i = 0; i < n; ++i) {
            clear_error();
            checksum += err_vorn.ierr;
        }
    });
    std::printf(
        "3F14.5 line %.1f ns | 8F14.2 value %.1f ns | E/G value %.1f ns | nint %.2f ns | "
        "clear_error of a clear record %.2f ns  (%zu bytes, %lld)\n",
        line, block, eg, rounding, clearing, buf.count, checksum);
}
