// The text kit: free-format and fixed-column reads, words, numbers,
// fractions, numbers with deviations and layout widths. The first byte picks
// the operation (and the implied decimals of a fixed-column read).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/farray.h"
#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/words.h"
#include "core/number_notations.h"

using namespace harvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The operation reads everything after the selector byte, so an input of a single byte hands
    // it empty text.
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Only the remainder modulo 8 picks the operation. Selector 41 runs case 1 with 41 / 8 % 10 =
    // 5 implied decimals, while selector 1 runs the same read with none.
    switch (data[0] % 8) {
        case 0: {
            float f = 0.0f;
            double d = 0.0;
            std::int32_t i = 0;
            std::string s(8, ' ');
            bool b = false;
            // Each target starts from zero or blanks, so whatever a read leaves untouched is the
            // same for every input.
            float v[3] = {};
            (void)list_read(text, f, i, s, b, d, v);
            break;
        }
        case 1:
            (void)read_fixed_real(text, data[0] / 8 % 10);
            break;
        case 2:
            (void)read_fixed_int(text);
            break;
        case 3: {
            // Ten words of twenty blanks and two-element number arrays are the room these reads
            // get. The n set by get_words is handed on to get_num.
            Array1<std::string> words(10, std::string(20, ' '));
            int n = 0;
            get_words(text, words, n);
            Array1<float> vet(2);
            Array1<int> ivet(2);
            get_num(text, vet, ivet, n);
            break;
        }
        case 4: {
            std::string line(text), word(12, ' ');
            int rest = 0, len = 0;
            cut_string(line, &rest, &word, &len);
            (void)pack_string(text);
            (void)u_case(text);
            (void)adjustl(text);
            break;
        }
        case 5:
            (void)read_fract(text);
            (void)get_vec_from_fracstr(text);
            break;
        case 6: {
            Array1<float> value(5), stdv(5);
            int n = 0;
            get_numstd(text, value, stdv, n);
            break;
        }
        default:
            (void)numcol_from_numfmt(text);
            break;
    }
    return 0;
}
