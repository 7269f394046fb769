// Which configuration half a set-up takes, from what the first header of
// each half shows: one table, each row reported in the debug output
// ("half choice: row N: ...").
#pragma once

#include <stdint.h>

extern "C" {

// What the header at address 0 of a half shows.
enum cal_first_state {
    CAL_FIRST_VALID,     // a valid header (one damaged byte repaired)
    CAL_FIRST_ERASED,    // an erased position: the half holds no run
    CAL_FIRST_CLEARED,   // zeros, as a compaction into the half leaves it
                         // before its erase
    CAL_FIRST_DAMAGED,   // written, damaged beyond repair
    CAL_FIRST_UNREAD,    // its page cannot be read
};

// The facts the table weighs for one half.
struct cal_half_facts {
    cal_first_state first;
    uint8_t version;  // of the first block, when first is CAL_FIRST_VALID
    // Whether the walk behind the first header lists a block: 1 yes, 0 no,
    // -1 not measured (the table asks for it only where one half is
    // damaged and the other cannot be read).
    int rest_holds_blocks;
};

// The table's answer.
struct cal_half_choice {
    int row;      // 1-8, as in the table
    int current;  // the half taken: 0 or 1
    // The half taken is read behind its first header, which tells nothing:
    // once compacted into the other half it is erased (its first version
    // stays unknown, and a stale spare would linger).
    int behind_first;
    // The other half is weighed against it by what the rest of that half
    // holds (its first header damaged or unreadable).
    int weigh_other;
    // Neither half holds a run: the first write starts the current one
    // anew.
    int none;
};

// Whether the table needs rest_holds_blocks of both halves.
int cal_half_needs_rests(const cal_half_facts facts[2]);
// The row that the two halves' facts select, with what it decides.
cal_half_choice cal_choose_half(const cal_half_facts facts[2]);
// The row's words, for the debug output and the docs.
const char *cal_half_row_text(int row);

}  // extern "C"
