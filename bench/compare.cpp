// Runs each workload of a manifest (written by bench_generate) with harvo and
// with its floor program, interleaved (A B A B ...), and prints for each
// harvo's median wall time and peak memory next to the floor's, and the
// ratios of the medians.
//
//   bench_compare --work DIR --bin BUILD [--runs N] [--only NAME]... [--vs-build EARLIER]
//
// With --vs-build, each workload that runs harvo is measured against the
// harvo of another build (EARLIER/harvo, e.g. one that bench/build-earlier
// made of an earlier commit) on the same arguments and environment, instead
// of against its floor, and the two must write the same files: the pattern
// files and every other output byte for byte, an HDF5 file (.nxs) by its
// h5dump text; harvo.log, which holds CPU times, is left out. Workloads of
// another program are skipped.
// A workload's measured command is harvo with the arguments of its "harvo"
// line, or the whole command of its "program" line (a program of the build
// in harvo's place, "@BIN@" naming the bench directory); only harvo's runs
// have their pattern files checked.
// Every run is one whole process: fork, exec with an argument vector, wait4;
// the time is the wall clock from just before the fork to just after the
// reap, the CPU time and the peak resident memory are the kernel's rusage of
// the child: its CPU time includes the reader processes it waited for, and
// its peak is the largest of its own and theirs (not their sum). Standard
// input is /dev/null; standard output and error go through a pipe that is
// read and thrown away. Each run starts in an empty directory of its own
// (cleared outside the measured time). One run of each command before the
// measured ones warms the caches; the outputs of harvo's warm-up run are
// checked (pattern files written, points with counts).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Workload {
    std::string name;
    std::vector<std::string> harvo, floor;
    std::string check;
    int files = 1;
    double raw = 0.0;  // bytes of raw counts
    std::string grows_into;
    std::vector<std::string> env;  // NAME=value settings of harvo's environment
    bool runs_harvo = false;       // the measured command is harvo (not another program of the build)
};

struct Sample {
    double wall = 0.0, cpu = 0.0, peak = 0.0;  // seconds, seconds, bytes
    int status = 0;
};

// The measured runs of harvo and of what it is measured against (its floor or
// an earlier build's harvo).
struct Result {
    std::vector<Sample> harvo, other;
    std::string outputs;  // against an earlier build: whether both wrote the same files
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string w;
    while (std::getline(in, w, '\t')) f.push_back(w);
    return f;
}

std::vector<Workload> read_manifest(const fs::path& file, const std::string& bin, const std::string& harvo) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("no manifest " + file.string() + " (run bench_generate first)");
    std::vector<Workload> ws;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = fields(line);
        for (std::string& w : f)
            if (w.rfind("@BIN@", 0) == 0) w = bin + w.substr(5);
        const std::string key = f[0];
        f.erase(f.begin());
        if (key == "workload") {
            ws.push_back({});
            ws.back().name = f.at(0);
        } else if (ws.empty()) {
            throw std::runtime_error("manifest line before any workload: " + line);
        } else if (key == "harvo") {
            ws.back().harvo = f;
            ws.back().harvo.insert(ws.back().harvo.begin(), harvo);
            ws.back().runs_harvo = true;
        } else if (key == "program") {
            // A workload that times another program of the build in harvo's place.
            ws.back().harvo = f;
        } else if (key == "floor") {
            ws.back().floor = f;
        } else if (key == "check") {
            ws.back().check = f.at(0);
            ws.back().files = std::stoi(f.at(1));
        } else if (key == "raw") {
            ws.back().raw = std::stod(f.at(0));
        } else if (key == "grows") {
            ws.back().grows_into = f.at(0);
        } else if (key == "env") {
            ws.back().env = f;
        }
    }
    return ws;
}

// One whole process in an empty directory `dir`, with `env` added to its environment.
Sample run(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env = {}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<char*> settings;
    for (const std::string& e : env) settings.push_back(const_cast<char*>(e.c_str()));
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0)
            _exit(126);
        for (char* e : settings) putenv(e);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    char buf[65536];
    while (true) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    close(out[0]);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    const auto t1 = std::chrono::steady_clock::now();

    Sample s;
    s.wall = std::chrono::duration<double>(t1 - t0).count();
    s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    s.peak = static_cast<double>(ru.ru_maxrss) * 1024.0;
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (s.status != 0) std::fprintf(stderr, "  %s ended with status %d\n", args[0].c_str(), s.status);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

template <class F>
double median_of(const std::vector<Sample>& s, F field) {
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(field(x));
    return median(v);
}

double wall(const Sample& s) { return s.wall; }
double cpu(const Sample& s) { return s.cpu; }
double peak(const Sample& s) { return s.peak; }

constexpr double kMiB = 1024.0 * 1024.0;

// What the warm-up run of harvo wrote: the number of pattern files, and the
// points of the check pattern (data lines of three numbers).
void check_outputs(const Workload& w, const fs::path& dir) {
    int patterns = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".xys") ++patterns;
    int points = 0, counted = 0;
    float ymax = 0.0f, xmax = 0.0f, xlo = 0.0f, xhi = 0.0f;
    std::ifstream in(dir / w.check);
    std::string line;
    while (std::getline(in, line)) {
        float x, y, s;
        if (line.empty() || line[0] == '!' || std::sscanf(line.c_str(), "%f %f %f", &x, &y, &s) != 3) continue;
        if (points++ == 0) xlo = x;
        xhi = x;
        if (y > 0.0f) ++counted;
        if (y > ymax) ymax = y, xmax = x;
    }
    const bool ok = patterns == w.files && counted > 0;
    std::printf(
        "  %-15s %s: %d pattern files (expected %d); %s: %d points from %.2f to %.2f, %d with counts, "
        "highest %.1f at %.2f\n",
        w.name.c_str(), ok ? "ok" : "NO REAL WORK", patterns, w.files, w.check.c_str(), points, xlo, xhi, counted, ymax,
        xmax);
}

// The files a run wrote, by name, but harvo.log (it holds CPU times).
std::vector<std::string> outputs(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "harvo.log") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// h5dump's text of the file `name` of `dir`, hashed (FNV-1a) as it comes, for
// it can run to hundreds of MiB. h5dump runs in that directory, so that the
// file name in its first line is the same for both builds.
struct DumpDigest {
    std::uint64_t hash = 14695981039346656037ull, bytes = 0;
    int status = -1;
    bool operator==(const DumpDigest&) const = default;
};

DumpDigest h5dump_digest(const fs::path& dir, const std::string& name) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null, 2) < 0)
            _exit(126);
        execlp("h5dump", "h5dump", name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    DumpDigest d;
    unsigned char buf[65536];
    while (true) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) d.hash = (d.hash ^ buf[i]) * 1099511628211ull;
        d.bytes += static_cast<std::uint64_t>(n);
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    d.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return d;
}

// Whether the runs in `a` and `b` wrote the same files, said in one line.
std::string same_outputs(const fs::path& a, const fs::path& b) {
    const std::vector<std::string> in_a = outputs(a), in_b = outputs(b);
    std::string differ;
    int hdf5 = 0;
    for (const std::string& name : in_a) {
        if (!std::binary_search(in_b.begin(), in_b.end(), name)) {
            differ += " " + name + " (only this build's)";
        } else if (fs::path(name).extension() == ".nxs") {
            ++hdf5;
            const DumpDigest da = h5dump_digest(a, name), db = h5dump_digest(b, name);
            if (da.status != 0 || db.status != 0)
                differ += " " + name + " (h5dump failed)";
            else if (!(da == db))
                differ += " " + name + " (h5dump text)";
        } else if (bytes_of(a / name) != bytes_of(b / name)) {
            differ += " " + name + " (bytes)";
        }
    }
    for (const std::string& name : in_b)
        if (!std::binary_search(in_a.begin(), in_a.end(), name)) differ += " " + name + " (only the earlier build's)";
    if (!differ.empty()) return "OUTPUTS DIFFER:" + differ;
    return "same outputs (" + std::to_string(in_a.size()) + " files, " + std::to_string(hdf5) + " by h5dump)";
}

// `against` names what harvo is measured against: "floor" or "earlier" (build).
void print_table(const std::vector<Workload>& ws, const std::map<std::string, Result>& results,
                 const std::string& against) {
    std::printf("\nMedians; ratios are harvo / %s; spread = (slowest - fastest) / median of harvo's wall times.\n",
                against.c_str());
    std::printf("%-15s %11s %10s %11s %10s %6s %6s %6s %7s  %s\n", "workload", "harvo time", "peak MiB",
                (against + " time").c_str(), "peak MiB", "time", "cpu", "peak", "spread", "raw counts: harvo's peak");
    for (const Workload& w : ws) {
        const auto it = results.find(w.name);
        if (it == results.end()) continue;
        const Result& r = it->second;
        const double ht = median_of(r.harvo, wall), ft = median_of(r.other, wall);
        const double hc = median_of(r.harvo, cpu), fc = median_of(r.other, cpu);
        const double hp = median_of(r.harvo, peak), fp = median_of(r.other, peak);
        double lo = 1e30, hi = 0.0;
        for (const Sample& s : r.harvo) lo = std::min(lo, s.wall), hi = std::max(hi, s.wall);
        std::printf("%-15s %9.3f s %10.1f %9.3f s %10.1f %6.2f %6.2f %6.2f %6.0f%%", w.name.c_str(), ht, hp / kMiB, ft,
                    fp / kMiB, ht / ft, hc / fc, hp / fp, 100.0 * (hi - lo) / ht);
        if (w.raw > 0) std::printf("  %.1f MiB: %.2fx", w.raw / kMiB, hp / w.raw);
        if (!r.outputs.empty()) std::printf("  %s", r.outputs.c_str());
        std::printf("\n");
    }
    for (const Workload& w : ws) {
        if (w.grows_into.empty()) continue;
        const auto small = results.find(w.name), big = results.find(w.grows_into);
        const auto other =
            std::find_if(ws.begin(), ws.end(), [&](const Workload& x) { return x.name == w.grows_into; });
        if (small == results.end() || big == results.end() || other == ws.end()) continue;
        const double draw = other->raw - w.raw;
        const double dpeak = median_of(big->second.harvo, peak) - median_of(small->second.harvo, peak);
        const double dtime = median_of(big->second.harvo, wall) - median_of(small->second.harvo, wall);
        const double dother = median_of(big->second.other, wall) - median_of(small->second.other, wall);
        std::printf(
            "growth %s -> %s: %.1f MiB more raw counts add %.1f MiB to harvo's peak (%.2fx) and %.3f s to its "
            "time, %.3f s to the %s's (%.2fx)\n",
            w.name.c_str(), w.grows_into.c_str(), draw / kMiB, dpeak / kMiB, dpeak / draw, dtime, dother,
            against.c_str(), dtime / dother);
    }
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_compare --work DIR --bin BUILD [--runs N] [--only NAME]... [--vs-build EARLIER]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work, build, earlier;
    int runs = 5;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        if (a == "--work")
            work = argv[++i];
        else if (a == "--bin")
            build = argv[++i];
        else if (a == "--runs")
            runs = std::atoi(argv[++i]);
        else if (a == "--only")
            only.push_back(argv[++i]);
        else if (a == "--vs-build")
            earlier = argv[++i];
        else
            usage();
    }
    if (work.empty() || build.empty() || runs < 1) usage();
    try {
        work = fs::absolute(work);
        build = fs::absolute(build);
        std::vector<Workload> ws =
            read_manifest(work / "manifest.tsv", (build / "bench").string(), (build / "harvo").string());
        if (!only.empty())
            std::erase_if(ws,
                          [&](const Workload& w) { return std::find(only.begin(), only.end(), w.name) == only.end(); });
        // Against an earlier build, its harvo takes the floor's place on harvo's own arguments.
        const std::string other = earlier.empty() ? "floor" : "earlier";
        if (!earlier.empty()) {
            const fs::path earlier_harvo = fs::absolute(earlier) / "harvo";
            if (!fs::exists(earlier_harvo)) throw std::runtime_error("no harvo in " + earlier.string());
            for (const Workload& w : ws)
                if (!w.runs_harvo) std::printf("%s skipped: it runs no harvo\n", w.name.c_str());
            std::erase_if(ws, [](const Workload& w) { return !w.runs_harvo; });
            for (Workload& w : ws) {
                w.floor = w.harvo;
                w.floor[0] = earlier_harvo.string();
            }
            std::printf("harvo of %s against harvo of %s\n", build.string().c_str(), earlier_harvo.c_str());
        }
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) > 0)
            std::printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
        std::printf("%d interleaved runs of harvo and of the %s per workload, after one warm-up run of each\n", runs,
                    earlier.empty() ? "floor" : "earlier build's harvo");
        std::fflush(stdout);

        std::map<std::string, Result> results;
        for (const Workload& w : ws) {
            const fs::path hdir = work / "out" / w.name / "harvo", fdir = work / "out" / w.name / other;
            std::fprintf(stderr, "%s: warm-up\n", w.name.c_str());
            run(w.harvo, hdir, w.env);
            if (!w.check.empty()) check_outputs(w, hdir);
            Result& r = results[w.name];
            if (earlier.empty()) {
                run(w.floor, fdir);
            } else {
                run(w.floor, fdir, w.env);
                r.outputs = same_outputs(hdir, fdir);
                std::printf("  %-15s %s\n", w.name.c_str(), r.outputs.c_str());
            }
            std::fflush(stdout);
            for (int k = 1; k <= runs; ++k) {
                std::fprintf(stderr, "%s: run %d of %d\n", w.name.c_str(), k, runs);
                r.harvo.push_back(run(w.harvo, hdir, w.env));
                r.other.push_back(run(w.floor, fdir, earlier.empty() ? std::vector<std::string>{} : w.env));
            }
        }
        print_table(ws, results, other);
        if (getloadavg(load, 3) > 0)
            std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_compare: %s\n", e.what());
        return 1;
    }
    return 0;
}
