// Fuzz targets whose code under test reaches fixed paths of the device
// (the crypto services' data directory, the stores, the simulated
// hardware) run only inside ks-sandbox with the simulator loaded; anywhere
// else they stop at once, before the first input.
#pragma once

#include "sim/testing/inside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

inline void require_sandbox()
{
    // "mount" is served by the simulator's interposer in the sandbox only.
    if (!ks_sim::testing::inside_sandbox_with_simulator("mount")) {
        std::fprintf(stderr, "this fuzz target runs inside ks-sandbox only\n");
        std::abort();
    }
}

// Forgets what the simulated kernel learnt in this boot, as kept in the
// named files of the state directory's run/ (the token tree, the
// credential names, the logs of requests): each input then meets the
// kernel the first one met, so that what it does never hangs on the inputs
// before it (a finding replays from its own bytes) and nothing grows with
// the number of inputs run. Allocates nothing.
inline void forget_boot_state(std::initializer_list<const char *> names)
{
    const char *state = std::getenv("KS_SIM_STATE");
    for (const char *name : names) {
        char path[4096];
        int n = std::snprintf(path, sizeof path, "%s/run/%s", state && *state ? state : "/.ks-sim",
                              name);
        if (n > 0 && size_t(n) < sizeof path)
            unlink(path);
    }
}

// A scratch directory of the target's own, made anew under a fixed name in
// the sandbox's private /tmp (a new, empty file system for each sandbox,
// so that the name meets nothing left by others). The name is fixed so
// that the paths the code under test meets, and the bytes it compares
// them with, are the same in every run: a random one reached the
// mutations through those comparisons. Stops the target outside the
// sandbox. The directory's path, without a trailing slash.
inline std::string scratch_directory(const char *name)
{
    require_sandbox();
    std::string dir = std::string("/tmp/") + name;
    if (mkdir(dir.c_str(), 0700) != 0) {
        std::fprintf(stderr, "cannot make the scratch directory %s\n", dir.c_str());
        std::abort();
    }
    return dir;
}
