// The reference hash list from file to kernel records: load_refhashlist
// (read, parse in place, one stat and one insert per file) and load_all
// (one write per record, in key order) to a regular file, beside the
// floor: the system calls that work cannot avoid, one stat of each file in
// the list's order and one write of a record of the same size. Each list
// comes in three orders of its files: ascending (the order of their
// inodes), random and reverse; the entries' order must cost nothing. Counters:
// entries per second and the ratio of the work's time to the floor's. Held
// to, for every order: at most 2 times the floor at every size from 10^4
// entries, and a growth of the work's time from 10^3 to 10^5 entries of at
// most 1.5 times the floor's growth; a missed bound fails the run. The
// largest list, 10^5 entries (about 11 MB), stays under the list's cap of
// 16 MiB, which a list of 10^6 files would pass: no device holds that many.
// The work and the floor are each judged by their fastest run of five
// repetitions: a mean of one or two runs of the largest sizes moved the
// ratio from 1.1 to 1.6 on the same code, from the machine's load alone,
// and the fastest of three still moved by a tenth.
//
// The files live in a scratch tree ($KS_BENCH_DIR, else /tmp), made once
// per size and removed at exit.
#include "init/hash_entry.h"
#include "init/refhashlist.h"
#include "bench/bench_growth.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <utility>
#include <string>
#include <vector>

namespace {

// What each size measured: the fewest seconds of the work and of the
// floor that one iteration took; filled by the benchmark, judged by main.
// By order, then size.
std::map<std::pair<int, long>, bench_growth::pair_time> &results()
{
    static std::map<std::pair<int, long>, bench_growth::pair_time> r;
    return r;
}

// The cases (order, size) whose load failed: the time of a failed load is
// no measurement, and the run fails.
std::set<std::pair<int, long>> &failed_cases()
{
    static std::set<std::pair<int, long>> f;
    return f;
}

enum order { ASCENDING, RANDOM, REVERSE };
const char *const ORDER_NAMES[] = {"ascending", "random", "reverse"};

struct scratch {
    std::string dir;
    std::vector<std::string> paths;  // absolute, in the order of their creation
    std::string lists[3];            // the list texts naming them, by order
    std::vector<size_t> orders[3];   // the files' indexes in each list's order
};

std::string scratch_root()
{
    static std::string root;
    if (root.empty()) {
        const char *base = std::getenv("KS_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/ks-refhashlist-bench-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        if (!mkdtemp(t.data()))
            std::abort();
        root = t.data();
        std::atexit([] {
            std::string cmd = "rm -rf '" + root + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", root.c_str());
        });
    }
    return root;
}

std::string counted(char tag, const std::string &data)
{
    return std::string(1, tag) + " " + std::to_string(data.size()) + " " + data + "\n";
}

// n empty files in directories of 1000, and version 3 lists that name
// them in each order: a source and package every 100 records, a hash, type
// and attributes for every file.
const scratch &files(size_t n)
{
    static std::map<size_t, scratch> made;
    auto it = made.find(n);
    if (it != made.end())
        return it->second;
    scratch &s = made[n];
    s.dir = scratch_root() + "/" + std::to_string(n);
    mkdir(s.dir.c_str(), 0755);
    for (size_t i = 0; i < n; i++) {
        std::string sub = s.dir + "/" + std::to_string(i / 1000);
        if (i % 1000 == 0)
            mkdir(sub.c_str(), 0755);
        std::string path = sub + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            std::abort();
        close(fd);
        s.paths.push_back(path);
    }
    for (int o : {ASCENDING, RANDOM, REVERSE}) {
        std::vector<size_t> &at = s.orders[o];
        for (size_t i = 0; i < n; i++)
            at.push_back(o == REVERSE ? n - 1 - i : i);
        if (o == RANDOM) {
            std::mt19937_64 shuffle(1729);
            std::shuffle(at.begin(), at.end(), shuffle);
        }
        std::string &list = s.lists[o];
        list = "Tarvo3.0\n";
        char hex[48];
        for (size_t k = 0; k < n; k++) {
            size_t i = at[k];
            if (k % 100 == 0) {
                list += counted('S', "org.example.source" + std::to_string(k / 1000));
                list += counted('P', "package" + std::to_string(k / 100));
            }
            std::snprintf(hex, sizeof hex, "%08x%032x", unsigned(i), 0x5a5a5a5au);
            list += "X 0 A 1 2 3 H 40 " + std::string(hex) + "\n";
            list += counted('R', s.paths[i].substr(1));
        }
    }
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One stat and one write of a record-sized buffer per file, the files
// taken in the list's order, into the output file cut to nothing as the
// work finds it: writes that only overwrite pages the work's run left
// cached would not pay for growing the file, which the work does.
double floor_run(const scratch &s, int o, const std::string &out)
{
    int fd = open(out.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        std::abort();
    char record[64];
    std::memset(record, 'r', sizeof record);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i : s.orders[o]) {
        const std::string &p = s.paths[i];
        struct stat st;
        if (stat(p.c_str(), &st) == 0)
            benchmark::DoNotOptimize(st.st_ino);
        if (write(fd, record, 23 + 30) < 0)
            std::abort();
    }
    double t = seconds_since(t0);
    close(fd);
    return t;
}

void BM_refhashlist_to_kernel_records(benchmark::State &state)
{
    const scratch &s = files(size_t(state.range(0)));
    const int o = int(state.range(1));
    std::string list_path = s.dir + "." + ORDER_NAMES[o] + ".list", out = s.dir + ".out";
    FILE *f = std::fopen(list_path.c_str(), "w");
    std::fwrite(s.lists[o].data(), 1, s.lists[o].size(), f);
    std::fclose(f);
    double work = 0, floor = 0, least_work = 0, least_floor = 0;
    for (auto _ : state) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        close(fd);
        auto t0 = std::chrono::steady_clock::now();
        if (load_refhashlist(list_path.c_str(), 0, 0, 0) != 0 || load_all(out.c_str()) != 0) {
            state.SkipWithError("load failed");
            failed_cases().insert({o, long(state.range(0))});
        }
        double t = seconds_since(t0);
        state.SetIterationTime(t);
        work += t;
        release_all_entries();
        double f = floor_run(s, o, out);
        floor += f;
        least_work = least_work == 0 ? t : std::min(least_work, t);
        least_floor = least_floor == 0 ? f : std::min(least_floor, f);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["floor_entries_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(state.range(0)) / floor);
    state.counters["ratio_to_floor"] = work / floor;
    if (state.iterations() > 0 && !failed_cases().count({o, long(state.range(0))})) {
        bench_growth::pair_time &m = results()[{o, long(state.range(0))}];
        m.work = m.work < 0 ? least_work : std::min(m.work, least_work);
        m.floor = m.floor < 0 ? least_floor : std::min(m.floor, least_floor);
    }
}

BENCHMARK(BM_refhashlist_to_kernel_records)
    ->ArgsProduct({{1000, 10000, 100000}, {ASCENDING, RANDOM, REVERSE}})
    ->ArgNames({"entries", "order"})
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto &r = results();
    bool ok = true;
    for (const auto &[o, n] : failed_cases()) {
        std::fprintf(stderr, "bound missed: %s hash list of %ld entries: the load failed, nothing to judge\n",
                     ORDER_NAMES[o], n);
        ok = false;
    }
    for (const auto &[key, m] : r)
        if (key.second >= 10000 && m.ok())
            ok = bench_growth::hold_ratio(std::string(ORDER_NAMES[key.first]) +
                                              " hash list of " + std::to_string(key.second) +
                                              " entries",
                                          m, 2.0) &&
                 ok;
    for (int o : {ASCENDING, RANDOM, REVERSE}) {
        auto low = r.find({o, 1000}), high = r.find({o, 100000});
        if (low != r.end() && high != r.end() && low->second.ok() && high->second.ok())
            ok = bench_growth::hold_growth(std::string(ORDER_NAMES[o]) +
                                               " hash list 10^3 -> 10^5 entries",
                                           1e3, low->second, 1e5, high->second, 1.5) &&
                 ok;
    }
    return bench_growth::exit_status("refhashlist_bench", ok);
}
