// The per-process call fault (call_fault.h): an in-memory counter, so that
// each process, and each fresh child of a test, counts its own calls.
#include "sim/core/call_fault.h"

#include "sim/core/dispatch.h"
#include "sim/core/real_call.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ks_sim::call_fault {

namespace {

// 0 disarmed; else the number of the call that fails.
std::atomic<long> armed_at{0};
// The errno of the failing call, 0 for SIGKILL.
std::atomic<int> armed_errno{0};
// From the armed call on every later call fails too (a disk that stays full).
std::atomic<bool> armed_sticky{false};
std::atomic<long> counted{0};
std::atomic<bool> fired{false};

void arm(long n, int err, bool sticky)
{
    armed_at = 0;
    counted = 0;
    fired = false;
    armed_errno = err;
    armed_sticky = sticky;
    armed_at = n > 0 ? n : 0;
}

// "N:WHAT" or "N+:WHAT" (sticky); WHAT is ENOSPC, EIO, KILL or a number.
void arm_from_environment()
{
    const char *spec = std::getenv("KS_SIM_CALL_FAULT");
    if (!spec || !*spec)
        return;
    char *end = nullptr;
    long n = std::strtol(spec, &end, 10);
    bool sticky = *end == '+';
    if (sticky)
        end++;
    if (n <= 0 || *end != ':')
        return;
    const char *what = end + 1;
    int err;
    if (std::strcmp(what, "KILL") == 0)
        err = 0;
    else if (std::strcmp(what, "ENOSPC") == 0)
        err = ENOSPC;
    else if (std::strcmp(what, "EIO") == 0)
        err = EIO;
    else {
        long v = std::strtol(what, &end, 10);
        if (*end || v <= 0 || v > 4095)
            return;
        err = int(v);
    }
    arm(n, err, sticky);
}

__attribute__((constructor)) void read_environment() { arm_from_environment(); }

// With KS_SIM_CALL_FAULT_TRACE set, each counted call is named on
// standard error ("call-fault N NAME [PATH]"), so that a failing run of a
// loop can be matched with the call that failed. Written with the system
// calls themselves, past the interposer, and without allocating.
void trace(long n, const char *name, const char *path, int fd)
{
    static const bool on = std::getenv("KS_SIM_CALL_FAULT_TRACE") != nullptr;
    if (!on)
        return;
    char file[256] = "";
    if (path != nullptr) {
        std::snprintf(file, sizeof file, "%s", path);
    } else if (fd >= 0) {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        long got = ::syscall(SYS_readlinkat, AT_FDCWD, link, file, sizeof file - 1);
        file[got > 0 ? size_t(got) : 0] = '\0';
    }
    char line[320];
    int len = std::snprintf(line, sizeof line, "call-fault %ld %s%s%s\n", n, name,
                            file[0] ? " " : "", file);
    if (len > 0)
        ::syscall(SYS_write, 2, line, size_t(len) < sizeof line ? size_t(len) : sizeof line - 1);
}

// The content of the files written under an armed EIO fault, as of their
// open or last successful flush, by device and inode. Kept in anonymous
// mappings (the simulator allocates nothing on a program's path) and
// read and written past the interposer (uncounted).
struct noted_file {
    dev_t dev = 0;
    ino_t ino = 0;
    void *data = nullptr;
    size_t length = 0;   // of the content
    size_t mapped = 0;   // of the mapping
};
constexpr int NOTED_MAX = 64;
constexpr size_t NOTED_FILE_MAX = size_t(4) << 20;
noted_file noted[NOTED_MAX];

bool watching()
{
    return armed_at.load(std::memory_order_relaxed) != 0 && armed_errno == EIO &&
           current_request() == 0;
}

noted_file *find_noted(const struct stat &st, bool make)
{
    noted_file *free_slot = nullptr;
    for (noted_file &n : noted) {
        if (n.mapped != 0 && n.dev == st.st_dev && n.ino == st.st_ino)
            return &n;
        if (n.mapped == 0 && free_slot == nullptr)
            free_slot = &n;
    }
    if (!make || free_slot == nullptr)
        return nullptr;
    free_slot->dev = st.st_dev;
    free_slot->ino = st.st_ino;
    return free_slot;
}

void forget(noted_file &n)
{
    if (n.mapped != 0)
        ::munmap(n.data, n.mapped);
    n = noted_file();
}

void note(int fd)
{
    int saved = errno;
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = saved;
        return;
    }
    noted_file *n = find_noted(st, true);
    if (n == nullptr) {
        errno = saved;
        return;
    }
    size_t length = size_t(st.st_size);
    if (length > NOTED_FILE_MAX) {
        forget(*n);
        errno = saved;
        return;
    }
    size_t mapped = (length | 4095) + 1;
    void *data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        forget(*n);
        errno = saved;
        return;
    }
    size_t got = 0;
    while (got < length) {
        static auto real_pread = real_call::next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
        ssize_t r = real_pread ? real_pread(fd, static_cast<char *>(data) + got, length - got,
                                            off64_t(got))
                               : -1;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    dev_t dev = st.st_dev;
    ino_t ino = st.st_ino;
    forget(*n);
    n->dev = dev;
    n->ino = ino;
    n->data = data;
    n->length = got;
    n->mapped = mapped;
    errno = saved;
}

}  // namespace

void opened_for_writing(int fd)
{
    if (watching())
        note(fd);
}

void flushed(int fd)
{
    if (watching())
        note(fd);
}

void flush_failed(int fd)
{
    int saved = errno;
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        if (noted_file *n = find_noted(st, false)) {
            size_t put = 0;
            while (put < n->length) {
                static auto real_pwrite =
                    real_call::next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
                ssize_t r = real_pwrite ? real_pwrite(fd, static_cast<char *>(n->data) + put,
                                                      n->length - put, off64_t(put))
                                        : -1;
                if (r <= 0)
                    break;
                put += size_t(r);
            }
            static auto real_ftruncate = real_call::next<int (*)(int, off64_t)>("ftruncate64");
            if (real_ftruncate)
                real_ftruncate(fd, off64_t(n->length));
        }
    }
    errno = saved;
}

bool refuse(const char *name, const char *path, int fd)
{
    long at = armed_at.load(std::memory_order_relaxed);
    if (at == 0 || current_request() != 0)
        return false;
    long n = ++counted;
    trace(n, name, path, fd);
    if (n < at || (n > at && !armed_sticky))
        return false;
    fired = true;
    int err = armed_errno;
    if (err == 0) {
        ::kill(::getpid(), SIGKILL);
        for (;;)
            ::pause();
    }
    errno = err;
    return true;
}

}  // namespace ks_sim::call_fault

#pragma GCC visibility push(default)
extern "C" {

// Arms the call fault of this process: the n-th file-system call from now
// fails with err, or with err 0 the process is killed before it; with
// sticky every later call fails as well. n 0 disarms. The count starts
// again at every call.
void ks_sim_call_fault(long n, int err, int sticky)
{
    ks_sim::call_fault::arm(n, err, sticky != 0);
}

// The calls counted since the fault was armed, and whether it struck.
long ks_sim_call_fault_count(int *struck)
{
    if (struck)
        *struck = ks_sim::call_fault::fired ? 1 : 0;
    return ks_sim::call_fault::counted;
}

}  // extern "C"
#pragma GCC visibility pop
