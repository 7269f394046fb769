// The write scenarios that the flash fault loops share: the power-cut loop
// (write_test.cpp) and the loops over unreadable pages and damaged bytes
// (damage_loop_test.cpp) each run every one of them, so that a scenario
// added here is a new case of every loop.
#pragma once

#include "cal/test_flash.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cal_test {

struct named {
    std::string name;
    int flags;
};

struct write_scenario {
    const char *id;    // the case's name
    const char *what;
    bool otp;          // the flash has a user OTP region
    std::function<void(Flash &)> setup;
    named target;      // written by the scenario's write
    std::string data;
    std::vector<named> others;
    // The write compacts the user area in place: a fault there may lose
    // user blocks (they read as missing), never make one read older.
    bool compacts_user_area = false;
};

const std::vector<write_scenario> &write_scenarios();

// The values acknowledged for what a read of the block returns, oldest
// first, or none: a read with flags 0 finds a write-once block of the name
// before the configuration block.
const std::vector<std::string> *read_history(
    const std::map<std::pair<std::string, int>, std::vector<std::string>> &history,
    const named &block);
// What a read of each block returns by the acknowledged writes, keyed
// "name/flags": the newest value, or "-2" for none.
std::map<std::string, std::string> expected_reads(
    const std::map<std::pair<std::string, int>, std::vector<std::string>> &history,
    const std::vector<named> &blocks);
// The case name of a scenario in a parameterised test.
std::string scenario_name(const ::testing::TestParamInfo<size_t> &info);

// Fills the current half with rewrites of one small block, its values
// numbered from counter on, until fewer than pages_left + 1 pages are free.
void fill_half(Flash &t, const std::string &name, int &counter, uint32_t pages_left = 0);
// Rewrites one block (values numbered from counter on, padded to length)
// until the writes have compacted the halves that many times.
void rewrite_until_compactions(Flash &t, const std::string &name, size_t length, int &counter,
                               int compactions);

}  // namespace cal_test
