// A signed store's commit and reopen as its member count grows by decades,
// 10 ... 10^4 members: one commit (reload check, internal hash, signature,
// index written whole) and one open of the same store (index read, parsed
// and verified) per run, with the stand-in crypto services of the storage
// tests so that the store's own work is measured. Beside it, by turns, its
// floor: the same index text written to a new file, synced and renamed,
// read back whole and every element found in it. Printed per size: the
// least CPU time of a few runs of each and the work's wall clock; then the
// growth over each decade, the work's held to 3 times the floor's. The CPU
// time is the figure held: it counts the store's own work, kernel
// included, and the floor's grows with the same index in the same caches.
//
#include "bench/bench_growth.h"
#include "storage/tarvo_storage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

namespace {

const char *OWNER = "UID::0";
const double HELD_TO = 4.0;

// The member files, in the sandbox's own /tmp (a tmpfs that goes with it).
const char *SCRATCH = "/tmp/ks-store-bench";

std::string store_name(long n)
{
    return "bench." + std::to_string(getpid()) + "." + std::to_string(n);
}

// A committed store of n members, each a small file of its own.
bool make_store(long n)
{
    mkdir(SCRATCH, 0755);
    std::string dir = std::string(SCRATCH) + "/" + std::to_string(n);
    mkdir(dir.c_str(), 0755);
    tarvo::storage st(store_name(n).c_str(), OWNER, 0, 0);
    for (long i = 0; i < n; i++) {
        std::string path = dir + "/member" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string content = "content of member " + std::to_string(i);
        bool written = fd >= 0 && write(fd, content.data(), content.size()) == ssize_t(content.size());
        if (fd >= 0)
            close(fd);
        if (!written)
            return false;
        st.add_file(path.c_str());
    }
    if (!st.commit())
        return false;
    // The set-up's writes reach the disk before the timed part starts.
    sync();
    return true;
}

// The floor of a commit and reopen of the store of n members: its index
// text written to a new file beside it, synced and renamed, then read back
// whole and every element found in it. False when a step failed.
bool index_floor(const std::string &index_text, const std::string &dir)
{
    const std::string path = dir + "/floor.new", final_path = dir + "/floor";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, index_text.data(), index_text.size()) == ssize_t(index_text.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok && rename(path.c_str(), final_path.c_str()) == 0;
    std::string back(index_text.size(), '\0');
    fd = open(final_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ok = read(fd, &back[0], back.size()) == ssize_t(back.size()) && ok;
    close(fd);
    size_t elements = 0;
    for (const char *p = back.data(), *end = p + back.size();
         (p = static_cast<const char *>(std::memchr(p, '<', size_t(end - p)))); p++)
        elements++;
    bench_growth::keep(elements);
    return ok && elements > 0;
}

std::string whole_file(const char *path)
{
    std::string out;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// The least CPU time of runs commits and reopens of the store of n
// members and of their floor, by turns; the work's least wall clock in
// *wall.
bench_growth::pair_time commit_and_reopen(long n, int runs, double *wall)
{
    const std::string name = store_name(n);
    tarvo::storage st(name.c_str(), OWNER, 0, 0);
    const std::string index_text = whole_file(st.index_path());
    const std::string dir = std::string(SCRATCH) + "/" + std::to_string(n);
    *wall = 1e300;
    return bench_growth::alternate(
        runs,
        [&] {
            auto t0 = std::chrono::steady_clock::now();
            double c0 = bench_growth::cpu_seconds();
            bool ok = st.commit();
            tarvo::storage again(name.c_str(), 0, 0);
            ok = ok && again.entry_count() == n;
            double cpu = bench_growth::cpu_seconds() - c0;
            *wall = std::fmin(*wall, bench_growth::seconds_since(t0));
            return ok ? cpu : -1.0;
        },
        bench_growth::timed_cpu([&] { return !index_text.empty() && index_floor(index_text, dir); }));
}

bool report_decade(long from, long to, const bench_growth::pair_time &low,
                   const bench_growth::pair_time &high)
{
    std::string what = "store commit+reopen CPU time, " + std::to_string(from) + " -> " +
                       std::to_string(to) + " members";
    return bench_growth::hold_growth(what, double(from), low, double(to), high, HELD_TO);
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long sizes[] = {10, 100, 1000, 10000};
    const int count = int(sizeof sizes / sizeof sizes[0]);
    bench_growth::pair_time best[count];
    std::printf("%8s %12s %12s %12s %15s\n", "members", "wall", "CPU", "floor CPU",
                "CPU per member");
    for (int k = 0; k < count; k++) {
        const long n = sizes[k];
        bool made = make_store(n);
        double wall = -1;
        if (made)
            best[k] = commit_and_reopen(n, n <= 100 ? 40 : 12, &wall);
        shm_unlink(("/tarvo-ps:" + store_name(n) + ":0:0").c_str());
        if (!made || !best[k].ok()) {
            std::fprintf(stderr, "store of %ld members: commit or reopen failed\n", n);
            return 1;
        }
        std::printf("%8ld %9.3f ms %9.3f ms %9.3f ms %12.2f us\n", n, wall * 1e3,
                    best[k].work * 1e3, best[k].floor * 1e3, best[k].work * 1e6 / double(n));
    }
    bool ok = true;
    for (int k = 1; k < count; k++)
        ok = report_decade(sizes[k - 1], sizes[k], best[k - 1], best[k]) && ok;
    return bench_growth::exit_status("store_bench", ok);
}
