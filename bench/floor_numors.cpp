// Floor of the ASCII numor workload that writes one pattern per numor: read
// each numor file and write its cells with printf("%14.5f"). The cells are
// the values of the file's last I block (the counts of a one-frame banana
// numor); each becomes one line of 2theta, count and its square root, the
// three columns of an XYSigma data line, in <numor>.xys of the current
// directory.
//
//   bench_floor_numors FILE...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_file(const char* path, std::string& text) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    text.clear();
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return true;
}

// The values of the last I block: the marker line of 80 "I", the line giving
// their number, then the values.
bool last_i_block(const std::string& text, std::vector<long>& cells) {
    const std::size_t marker = text.rfind(std::string(80, 'I'));
    if (marker == std::string::npos) return false;
    const char* p = text.c_str() + marker + 80;
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n < 0) return false;
    p = std::strchr(end, '\n');
    if (!p) return false;
    cells.resize(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        cells[static_cast<std::size_t>(i)] = std::strtol(p, &end, 10);
        if (end == p) return false;
        p = end;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_floor_numors FILE...\n");
        return 2;
    }
    std::string text;
    std::vector<long> cells;
    for (int i = 1; i < argc; ++i) {
        if (!read_file(argv[i], text) || !last_i_block(text, cells)) {
            std::fprintf(stderr, "bench_floor_numors: cannot read the cells of %s\n", argv[i]);
            return 1;
        }
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1) + ".xys";
        std::FILE* out = std::fopen(name.c_str(), "w");
        if (!out) {
            std::fprintf(stderr, "bench_floor_numors: cannot write %s\n", name.c_str());
            return 1;
        }
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const float y = static_cast<float>(cells[c]);
            std::fprintf(out, "%14.5f%14.5f%14.5f\n", 5.0f + 0.1f * static_cast<float>(c), y, std::sqrt(y));
        }
        if (std::fclose(out) != 0) {
            std::fprintf(stderr, "bench_floor_numors: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    std::printf("%d numors\n", argc - 1);
    return 0;
}
