// Shared by the growth benchmarks.
//
// A benchmark's time moves with the machine's load: a time, or the growth
// of a time over sizes, held to a fixed number passes on an idle machine
// and fails on a busy one (or the other way round), whatever the code
// does. So a work is measured beside its floor, the least that any code
// doing that work must spend (the same system calls, the same bytes
// touched), and held to what the floor shows in the same run:
//
//  - alternate() runs the work and its floor by turns, a few times each,
//    and keeps the fewest seconds of each: both meet the same load, and
//    the least of several runs is the one that the load disturbed least;
//  - hold_ratio() holds the work's time at one size to a multiple of its
//    floor's time at that size;
//  - hold_growth() holds the work's growth from a small size to a large
//    one to a multiple of its floor's growth over the same sizes: the
//    caches, the memory and the disk that slow both at the large size
//    cancel out, and what remains is the work's own growth beyond linear.
//
// Every figure is printed with the digits it takes to tell it from its
// limit, and a missed bound is written to standard error as a line
// "bound missed: ..." (bench/run-benches.sh gathers them from every
// benchmark). A bound can be tightened from outside to show that a miss
// fails the benchmark: KS_BENCH_LIMIT_SCALE multiplies every limit (or
// only the limits whose name holds KS_BENCH_LIMIT_ONLY).
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace bench_growth {

// Wall-clock seconds since t0.
inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds of CPU time this process has used, in user and kernel mode (the
// other processes' load moves it far less than the wall clock).
inline double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Keeps the compiler from dropping a computation whose result is unused.
template <class T> inline void keep(const T &value) { asm volatile("" : : "r,m"(value) : "memory"); }

// A step for alternate() from a function that returns false when it
// failed: its wall-clock seconds, or -1 on failure.
template <class F> auto timed(F fn)
{
    return [fn]() mutable {
        auto t0 = std::chrono::steady_clock::now();
        if (!fn())
            return -1.0;
        return seconds_since(t0);
    };
}

// The same with the process's CPU seconds.
template <class F> auto timed_cpu(F fn)
{
    return [fn]() mutable {
        double c0 = cpu_seconds();
        if (!fn())
            return -1.0;
        return cpu_seconds() - c0;
    };
}

// The fewest seconds a work and its floor took at one size.
struct pair_time {
    double work = -1;
    double floor = -1;
    bool ok() const { return work > 0 && floor > 0; }
};

// Runs work and floor by turns, runs times each (work, floor, work, ...),
// each a function that returns the seconds it measured (its own timing
// may leave out its set-up) or a negative number when it failed. The
// fewest seconds of each; both -1 when a run failed.
template <class W, class F> pair_time alternate(int runs, W work, F floor)
{
    pair_time best{1e300, 1e300};
    for (int i = 0; i < runs; i++) {
        double w = work();
        double f = w < 0 ? -1 : floor();
        if (w < 0 || f < 0)
            return pair_time{};
        best.work = std::fmin(best.work, w);
        best.floor = std::fmin(best.floor, f);
    }
    return best;
}

// Seconds of the fastest of runs calls of fn (fn returns false to stop);
// -1 when fn failed.
template <class F> double best_of(int runs, F fn)
{
    double best = 1e300;
    auto step = timed(fn);
    for (int i = 0; i < runs; i++) {
        double t = step();
        if (t < 0)
            return -1;
        best = std::fmin(best, t);
    }
    return best;
}

// The wall-clock and CPU seconds of one step.
struct run_time {
    double wall = -1;
    double cpu = -1;
};

// The fastest wall-clock and the least CPU time of runs calls of fn, each
// taken over all runs; both negative when fn returns false.
template <class F> run_time best_of_both(int runs, F fn)
{
    run_time best{1e300, 1e300};
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds();
        if (!fn())
            return run_time{};
        best.cpu = std::fmin(best.cpu, cpu_seconds() - c0);
        best.wall = std::fmin(best.wall, seconds_since(t0));
    }
    return best;
}

// The limit a bound named what is held to: limit times
// KS_BENCH_LIMIT_SCALE when that is set (a positive number) and, when
// KS_BENCH_LIMIT_ONLY is set, what holds its text.
inline double limit_for(const std::string &what, double limit)
{
    const char *s = std::getenv("KS_BENCH_LIMIT_SCALE");
    if (!s || !*s)
        return limit;
    const char *only = std::getenv("KS_BENCH_LIMIT_ONLY");
    if (only && *only && what.find(only) == std::string::npos)
        return limit;
    double v = std::strtod(s, nullptr);
    return v > 0 ? limit * v : limit;
}

// The scale KS_BENCH_LIMIT_SCALE gives every limit (1 when unset); a
// benchmark that judges its bounds itself multiplies them by it.
inline double limit_scale() { return limit_for(std::string(), 1.0); }

// value and limit as text, each with the same number of significant
// digits: at least four, and as many more as it takes to tell the two
// apart ("1.5003 (limit 1.5000)", never "1.5 (limit 1.5)").
inline std::string beside(double value, double limit, const char *unit = "")
{
    char v[64], l[64];
    for (int digits = 5;; digits++) {
        std::snprintf(v, sizeof v, "%.*g", digits, value);
        std::snprintf(l, sizeof l, "%.*g", digits, limit);
        if (std::strcmp(v, l) != 0 || value == limit || digits >= 17)
            break;
    }
    return std::string(v) + unit + " (limit " + l + unit + ")";
}

// Prints "what: DETAIL: NAME V (limit L): within" (or "OVER", with the
// "bound missed" line on standard error); true when value <= limit after
// limit_for().
inline bool hold(const std::string &what, const std::string &detail, const char *name,
                 double value, double limit, const char *unit = "")
{
    limit = limit_for(what, limit);
    bool ok = value <= limit;
    std::string line = what + ": " + (detail.empty() ? "" : detail + ": ") + name + " " +
                       beside(value, limit, unit);
    std::printf("%s: %s\n", line.c_str(), ok ? "within" : "OVER");
    std::fflush(stdout);
    if (!ok)
        std::fprintf(stderr, "bound missed: %s\n", line.c_str());
    return ok;
}

// A time in the unit that shows it best.
inline std::string time_text(double seconds)
{
    char t[48];
    if (seconds >= 1)
        std::snprintf(t, sizeof t, "%.4g s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(t, sizeof t, "%.4g ms", seconds * 1e3);
    else
        std::snprintf(t, sizeof t, "%.4g us", seconds * 1e6);
    return t;
}

// The work at one size held to limit times its floor.
inline bool hold_ratio(const std::string &what, const pair_time &t, double limit)
{
    std::string detail = "work " + time_text(t.work) + ", floor " + time_text(t.floor);
    return hold(what, detail, "work/floor", t.work / t.floor, limit);
}

// The work's growth from size n_lo to size n_hi held to limit times the
// floor's growth over the same sizes (1 when both grow alike; a work
// with an extra log n factor gives about log(n_hi)/log(n_lo), a quadratic
// one n_hi/n_lo). The exponents (growth as a power of the size) are shown
// beside.
inline bool hold_growth(const std::string &what, double n_lo, const pair_time &lo, double n_hi,
                        const pair_time &hi, double limit)
{
    double work = hi.work / lo.work, floor = hi.floor / lo.floor;
    double span = std::log(n_hi / n_lo);
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "work %s -> %s (x%.4g, exponent %.4f), floor %s -> %s (x%.4g, exponent %.4f)",
                  time_text(lo.work).c_str(), time_text(hi.work).c_str(), work,
                  std::log(work) / span, time_text(lo.floor).c_str(),
                  time_text(hi.floor).c_str(), floor, std::log(floor) / span);
    return hold(what, detail, "growth/floor's growth", work / floor, limit);
}

// A plain ratio held to a limit (a growth that has no floor to be judged
// against, such as counts of reads that load does not move).
inline bool report_ratio(const char *what, double ratio, double limit)
{
    return hold(what, "", "ratio", ratio, limit);
}

// A value in a unit held to a limit.
inline bool report_value(const char *what, double value, double limit, const char *unit)
{
    return hold(what, "", "value", value, limit, unit);
}

// The exit status of a benchmark whose bounds gave ok.
inline int exit_status(const char *program, bool ok)
{
    if (!ok)
        std::fprintf(stderr, "%s: a bound was missed\n", program);
    return ok ? 0 : 1;
}

// Makes the simulator time itself: runs the program again with
// KS_SIM_PROFILE set when it is not (the simulator reads it once, early).
inline void profile_simulator(char **argv)
{
    if (std::getenv("KS_SIM_PROFILE"))
        return;
    setenv("KS_SIM_PROFILE", "1", 1);
    execv("/proc/self/exe", argv);
}

// Seconds the simulator has spent in this process so far; 0 without it.
inline double simulator_seconds()
{
    using profile_fn = void (*)(int64_t *, int64_t *);
    static auto fn = reinterpret_cast<profile_fn>(dlsym(RTLD_DEFAULT, "ks_sim_profile"));
    if (!fn)
        return 0;
    int64_t calls = 0, ns = 0;
    fn(&calls, &ns);
    return double(ns) * 1e-9;
}

}  // namespace bench_growth
