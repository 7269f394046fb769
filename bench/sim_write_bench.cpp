// What the simulator itself spends on one simulated kernel write (run it in
// the sandbox): records written one by one to the integrity module's
// "hashlist", each counted, checked against the faults and appended to the
// boot's log as the boot's own writes are. Beside it, by turns, its floor:
// the system calls such a write cannot do without (a stat of the faults
// file, an fstat each of the counters and the log, the record appended to
// a file). Held: the CPU time of the writes (the program's write is a call
// into the simulator, which does the rest) to 3 times the floor's CPU
// time: a wall clock of such short runs moves with every other process on
// a loaded machine. Shown: the simulator's time per write (KS_SIM_PROFILE)
// beside the goal of 10 us per write on the development machine.
#include "bench/bench_growth.h"
#include "sim/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr const char HASHLIST[] = "/sys/kernel/security/keepstone/hashlist";
// Many short runs by turns rather than a few long ones: a run meets the
// machine's other work (other processes writing to the same disk) in
// bursts, and the fastest of many short runs is one a burst missed.
constexpr int WRITES = 4000;
constexpr int RUNS = 15;
constexpr double GOAL_US = 10;

// One run of WRITES writes: the CPU seconds they took (the program's
// write is a call into the simulator, which does the rest), the
// simulator's own time per write in *sim_us (its profile, a wall clock);
// -1 when a write failed.
double run_once(double *sim_us)
{
    for (const char *f : {"keepstone", "counters"})
        unlink(ks_sim::run_path(f).c_str());
    int fd = open(HASHLIST, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(HASHLIST);
        return -1;
    }
    const std::string record("x 0 0 0 0 0 0 0\0\n", 17);
    double sim0 = bench_growth::simulator_seconds();
    double c0 = bench_growth::cpu_seconds();
    bool ok = true;
    for (int i = 0; i < WRITES && ok; i++)
        ok = write(fd, record.data(), record.size()) == ssize_t(record.size());
    double cpu = bench_growth::cpu_seconds() - c0;
    double sim = bench_growth::simulator_seconds() - sim0;
    close(fd);
    *sim_us = sim * 1e6 / WRITES;
    return ok ? cpu : -1;
}

// WRITES times the system calls of one simulated write: a stat of the
// faults file, an fstat of two state files, a record appended to one.
double floor_once()
{
    const std::string faults = ks_sim::state_path("faults");
    const std::string log = ks_sim::run_path("bench-floor");
    const std::string other = ks_sim::run_path("bench-floor-2");
    unlink(log.c_str());
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int fd2 = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || fd2 < 0) {
        std::perror("bench floor");
        return -1;
    }
    const std::string record("\x11\0\0\0x 0 0 0 0 0 0 0\0\n", 21);
    bool ok = true;
    double c0 = bench_growth::cpu_seconds();
    for (int i = 0; i < WRITES && ok; i++) {
        struct stat st;
        bench_growth::keep(::stat(faults.c_str(), &st));
        ok = fstat(fd2, &st) == 0 && fstat(fd, &st) == 0 &&
             write(fd, record.data(), record.size()) == ssize_t(record.size());
    }
    double t = bench_growth::cpu_seconds() - c0;
    close(fd);
    close(fd2);
    unlink(log.c_str());
    unlink(other.c_str());
    return ok ? t : -1;
}

}  // namespace

int main(int, char **argv)
{
    bench_growth::profile_simulator(argv);
    double best_sim = 1e300;
    bench_growth::pair_time t = bench_growth::alternate(
        RUNS,
        [&] {
            double sim;
            double cpu = run_once(&sim);
            best_sim = std::fmin(best_sim, sim);
            return cpu;
        },
        floor_once);
    if (!t.ok()) {
        std::fprintf(stderr, "sim_write_bench: a simulated write failed\n");
        return 1;
    }
    std::string what = std::string("simulated write to ") + HASHLIST + " (" +
                       std::to_string(WRITES) + " writes, best of " + std::to_string(RUNS) +
                       "), CPU time";
    bool ok = bench_growth::hold_ratio(what, t, 3.0);
    std::printf("CPU per write %.3f us, floor %.3f us; the simulator's time per write %.3f us "
                "(the goal on the development machine: %.0f us)\n",
                t.work * 1e6 / WRITES, t.floor * 1e6 / WRITES, best_sim, GOAL_US);
    return bench_growth::exit_status("sim_write_bench", ok);
}
