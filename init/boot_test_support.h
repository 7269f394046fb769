// Helpers of the whole-boot tests on simulated devices: a device prepared
// for an R&D boot without signature checking, and what a boot left on the
// console (the text, and the program's summary line "done (...)" with its
// malfunction reason bits).
#pragma once

#include "sim/testing/sandbox.h"

#include <regex>
#include <string>

// An R&D device (a GP chip) with signature checking off, so that the boot
// goes past the data-file checks whatever the data files say: the
// directories it writes in and an empty "/sbin/preinit" to end in.
inline void prepare_rd_nosigcheck(const ks_sim::testing::device &d)
{
    d.write_file("/etc/tarvo/.keep", "");
    d.write_file("/var/lib/tarvo/.keep", "");
    d.write_file("/sbin/preinit", "#!/bin/sh\n");
    d.write_file("/.ks-sim/soc-info", "SoC Info\t: GP");
    d.write_file("/etc/tarvo/nosigcheck", "");
}

// Every line written to /dev/console in the last boot, in order.
inline std::string console_text(const ks_sim::testing::device &d)
{
    std::string text;
    for (const std::string &c : d.run_records("console"))
        text += c;
    return text;
}

struct boot_summary {
    bool decided = false;  // the line was written
    unsigned bits = 0;
    std::string line;  // the whole line, with its prefix and newline
    std::string done;  // "done (...)" alone
};

inline boot_summary summary_of(const std::string &console)
{
    boot_summary s;
    std::smatch m;
    if (std::regex_search(console, m,
                          std::regex("keepstone-init: (done \\((\\d+),0x([0-9a-f]+),[^)]*\\))\n"))) {
        s.line = m[0];
        s.done = m[1];
        s.bits = unsigned(std::stoul(m[3], nullptr, 16));
        s.decided = true;
    }
    return s;
}

inline boot_summary read_summary(const ks_sim::testing::device &d)
{
    return summary_of(console_text(d));
}
