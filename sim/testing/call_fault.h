// The call fault of the simulator (sim/core/call_fault.h) for test
// programs in the sandbox: the n-th file-system call of this process from
// now fails with an errno, or kills the process. Header only; the calls
// are found in the preloaded interposer, so a program outside the sandbox
// finds none (armed() is then false). for_every_call runs an operation
// with a fault at each of its calls in turn.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_process.h"

namespace ks_sim::testing {

class call_fault {
public:
    // Whether the interposer offers the fault.
    static bool available() { return arm_fn() != nullptr && count_fn() != nullptr; }
    // The n-th call from now fails with err; err 0: SIGKILL before it.
    // With sticky every later call fails too. n 0 disarms.
    static bool arm(long n, int err, bool sticky = false)
    {
        auto f = arm_fn();
        if (!f)
            return false;
        f(n, err, sticky ? 1 : 0);
        return true;
    }
    static void disarm() { arm(0, 0); }
    // Calls counted since arming; *struck whether the fault struck.
    static long count(bool *struck = nullptr)
    {
        auto f = count_fn();
        int s = 0;
        long n = f ? f(&s) : -1;
        if (struck)
            *struck = s != 0;
        return n;
    }

private:
    using arm_type = void (*)(long, int, int);
    using count_type = long (*)(int *);
    static arm_type arm_fn()
    {
        return reinterpret_cast<arm_type>(::dlsym(RTLD_DEFAULT, "ks_sim_call_fault"));
    }
    static count_type count_fn()
    {
        return reinterpret_cast<count_type>(::dlsym(RTLD_DEFAULT, "ks_sim_call_fault_count"));
    }
};

// Runs op in a child process once for each n = 1, 2, ...: its n-th counted
// call fails with err (err 0: the child is killed before that call), until
// a run meets no fault or limit runs were made. After every run,
// check(n, outcome): outcome 1 when op answered true, 0 when it answered
// false, -1 when the child was killed. The runs made.
template <typename Op, typename Check>
long for_every_call(int err, Op op, Check check, long limit = 1000)
{
    long n = 1;
    for (; n <= limit; n++) {
        int p[2];
        if (pipe(p) != 0)
            return n - 1;
        pid_t child = test_fork();
        if (child == 0) {
            close(p[0]);
            call_fault::arm(n, err);
            char answer[2] = {char(op() ? 1 : 0), 0};
            bool struck = false;
            call_fault::count(&struck);
            call_fault::disarm();
            answer[1] = char(struck ? 1 : 0);
            ssize_t w = write(p[1], answer, sizeof answer);
            _exit(w == ssize_t(sizeof answer) ? 0 : 1);
        }
        close(p[1]);
        char answer[2] = {0, 1};
        bool answered = child > 0 && read(p[0], answer, sizeof answer) == ssize_t(sizeof answer);
        close(p[0]);
        int status = 0;
        if (child > 0)
            waitpid(child, &status, 0);
        bool killed = !answered || WIFSIGNALED(status);
        check(n, killed ? -1 : answer[0]);
        if (!killed && answer[1] == 0)
            break;
    }
    return n;
}

}  // namespace ks_sim::testing
