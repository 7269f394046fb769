// What the sample device's tests share: the programs of this build they
// run on it (KS_INIT_PATH, KS_PREPARE_PATH, KS_FORGE_PATH, KS_SAMPLE_IMAGE
// from the build), the ways they run them, and the host's view of its
// files.
#pragma once

#include "sim/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace sample_device {

using ks_sim::testing::device;
using ks_sim::testing::run_options;

inline const std::string INIT = KS_INIT_PATH;
inline const std::string PREPARE = KS_PREPARE_PATH;
inline const std::string FORGE = KS_FORGE_PATH;
inline const std::string IMAGE = KS_SAMPLE_IMAGE;

// A run that continues the last boot, and one with /var already mounted
// (the factory's tools, the attacker's block writer).
inline const run_options SAME_BOOT{true, false};
inline const run_options VAR_MOUNTED{false, true};

// The flash image of the configuration area, below the device root.
inline const std::string FLASH = "/.ks-sim/mtd/mtd1.img";

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Where a device path lies in the device root once "/var" is mounted.
inline std::string host_path(const std::string &root, const std::string &path)
{
    return root + ks_sim::testing::var_volume_path(path);
}

inline std::string read_host(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_host(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Boots the device and returns the boot's trace.
inline std::string boot_trace(const device &d)
{
    d.run({INIT, "/"});
    return d.read_file("/etc/tarvo/keepstone-init.log");
}

}  // namespace sample_device
