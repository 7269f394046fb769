// Every fuzz target's entry point around its own (each target's
// LLVMFuzzerTestOneInput is compiled under the name ks_fuzz_target_input):
//
// - A record of the inputs the run tried: their count and a digest of their
//   bytes in order, written at exit to the file KS_FUZZ_INPUT_RECORD names
//   ("inputs COUNT digest HEX"). Two runs that tried the same inputs in the
//   same order write the same line; a run that lost or gained one input,
//   or changed one byte, does not. KS_FUZZ_INPUT_LOG adds a line per input.
//
// - A settled start: before the first input, the other threads of the
//   process (libFuzzer's memory watchdog) are waited for
//   until each sleeps in a sleep call. A thread allocates as it is set up;
//   when that fell inside an input's call, as it does under load, the input
//   counted those blocks as its own and libFuzzer ran it again to look for
//   a leak (one run more, so that the run's later inputs moved). The first
//   call is libFuzzer's empty input, which it runs once without looking
//   for leaks or coverage.
//
// Nothing here is instrumented for coverage: the digest's loop over an
// input would otherwise add features for input lengths, and the wait's
// loop for the time it waited.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define KS_NO_COVERAGE __attribute__((no_sanitize("coverage")))

extern "C" int ks_fuzz_target_input(const uint8_t *data, size_t size);

namespace {

uint64_t input_count = 0;
uint64_t input_digest = 0xcbf29ce484222325ULL;  // FNV-1a 64, offset basis

KS_NO_COVERAGE void fold(const void *bytes, size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < size; i++) {
        input_digest ^= p[i];
        input_digest *= 0x100000001b3ULL;
    }
}

// Descriptor calls go to the kernel directly: the simulator's interposed
// open serves its device paths through models that allocate, and the
// point here is to allocate nothing.
KS_NO_COVERAGE int raw_open(const char *path, int flags)
{
    return int(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0));
}

KS_NO_COVERAGE void raw_close(int fd) { syscall(SYS_close, fd); }

// Whether thread TID of this process waits in a sleep call: the first
// field of its "syscall" file is the number of the call it is blocked in
// ("running" while it runs). A thread blocked elsewhere (a lock, a call
// of its set-up) has not settled. A thread that is gone counts as asleep.
KS_NO_COVERAGE bool thread_sleeps(const char *tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/syscall", tid);
    int fd = raw_open(path, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT;
    char text[256];
    ssize_t n = syscall(SYS_read, fd, text, sizeof text - 1);
    raw_close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    char *end;
    long call = std::strtol(text, &end, 10);
    return end != text && (call == SYS_nanosleep || call == SYS_clock_nanosleep);
}

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// True when every thread of the process but the calling one sleeps (or
// there is none); false while one runs, waits elsewhere or cannot be read.
KS_NO_COVERAGE bool others_asleep()
{
    int dir = raw_open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return true;  // no procfs: nothing to wait for
    char self[32];
    std::snprintf(self, sizeof self, "%ld", long(syscall(SYS_gettid)));
    bool asleep = true;
    alignas(8) char entries[4096];
    long n;
    while (asleep && (n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            const auto *e = reinterpret_cast<const linux_dirent64 *>(entries + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.' || std::strcmp(e->d_name, self) == 0)
                continue;
            if (!thread_sleeps(e->d_name)) {
                asleep = false;
                break;
            }
        }
    }
    raw_close(dir);
    return asleep;
}

// Waits up to ten seconds for the other threads to sleep.
KS_NO_COVERAGE void settle_threads()
{
    for (int i = 0; i < 10000 && !others_asleep(); i++) {
        struct timespec ms = {0, 1000000};
        syscall(SYS_nanosleep, &ms, nullptr);
    }
}

// With KS_FUZZ_INPUT_LOG naming a file, one line per input: its number,
// its size and the digest of its bytes alone, so that two runs' logs show
// the first input in which they part.
int input_log = -2;  // not yet opened

KS_NO_COVERAGE void log_input(const uint8_t *data, size_t size)
{
    if (input_log == -2) {
        const char *path = std::getenv("KS_FUZZ_INPUT_LOG");
        input_log = path && *path
                        ? int(syscall(SYS_openat, AT_FDCWD, path,
                                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644))
                        : -1;
    }
    if (input_log < 0)
        return;
    uint64_t digest = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; i++) {
        digest ^= data[i];
        digest *= 0x100000001b3ULL;
    }
    char line[96];
    int n = std::snprintf(line, sizeof line, "%llu %zu %016llx\n",
                          static_cast<unsigned long long>(input_count), size,
                          static_cast<unsigned long long>(digest));
    if (n > 0)
        syscall(SYS_write, input_log, line, size_t(n));
}

KS_NO_COVERAGE void write_record()
{
    const char *path = std::getenv("KS_FUZZ_INPUT_RECORD");
    if (!path || !*path)
        return;
    char line[96];
    int n = std::snprintf(line, sizeof line, "inputs %llu digest %016llx\n",
                          static_cast<unsigned long long>(input_count),
                          static_cast<unsigned long long>(input_digest));
    int fd = int(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         0644));
    if (fd < 0)
        return;
    if (n > 0)
        syscall(SYS_write, fd, line, size_t(n));
    raw_close(fd);
}

}  // namespace

extern "C" KS_NO_COVERAGE int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (input_count == 0) {
        settle_threads();
        std::atexit(write_record);
    }
    input_count++;
    uint64_t length = size;
    fold(&length, sizeof length);
    fold(data, size);
    log_input(data, size);
    return ks_fuzz_target_input(data, size);
}
