// The half choice table: the two halves' facts in, the row and what it
// decides out, for every row from both sides.
#include "cal/half_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr cal_first_state V = CAL_FIRST_VALID, E = CAL_FIRST_ERASED, C = CAL_FIRST_CLEARED,
                          D = CAL_FIRST_DAMAGED, U = CAL_FIRST_UNREAD;

std::string state_name(cal_first_state s)
{
    const char *names[] = {"valid", "erased", "cleared", "damaged", "unreadable"};
    return names[s];
}

TEST(HalfTable, EachRowFromBothSides)
{
    struct row {
        cal_half_facts first, second;
        int row;
        int current;  // -1: none (config1)
        int behind_first, weigh_other;
    } rows[] = {
        // Row 1: the Part's version rule.
        {{V, 3, -1}, {V, 4, -1}, 1, 1, 0, 0},
        {{V, 4, -1}, {V, 3, -1}, 1, 0, 0, 0},
        {{V, 7, -1}, {V, 7, -1}, 1, 1, 0, 0},
        {{V, 250, -1}, {V, 2, -1}, 1, 1, 0, 0},
        {{V, 2, -1}, {V, 250, -1}, 1, 0, 0, 0},
        {{V, 200, -1}, {V, 100, -1}, 1, 0, 0, 0},
        // Row 2: the only valid half.
        {{V, 9, -1}, {E, 0, -1}, 2, 0, 0, 0},
        {{C, 0, -1}, {V, 9, -1}, 2, 1, 0, 0},
        // Rows 3 and 4: valid beside damaged or unreadable, weighed.
        {{D, 0, -1}, {V, 1, -1}, 3, 1, 0, 1},
        {{V, 1, -1}, {U, 0, -1}, 4, 0, 0, 1},
        // Row 5: damaged beside a half without a run.
        {{D, 0, -1}, {E, 0, -1}, 5, 0, 1, 0},
        {{C, 0, -1}, {D, 0, -1}, 5, 1, 1, 0},
        {{E, 0, -1}, {C, 0, -1}, 5, 1, 1, 0},
        // Row 6: damaged beside unreadable, by what the rests hold.
        {{U, 0, 0}, {D, 0, 1}, 6, 1, 1, 0},
        // Row 7: unreadable beside a half without a valid run.
        {{U, 0, -1}, {E, 0, -1}, 7, 0, 1, 0},
        {{C, 0, -1}, {U, 0, -1}, 7, 1, 1, 0},
        {{U, 0, 1}, {D, 0, 1}, 7, 0, 1, 0},  // both rests hold blocks
        {{D, 0, 0}, {U, 0, 0}, 7, 1, 1, 0},  // the damaged half's rest empty
        // Row 8: neither.
        {{E, 0, -1}, {E, 0, -1}, 8, -1, 0, 0},
        {{C, 0, -1}, {C, 0, -1}, 8, -1, 0, 0},
        {{D, 0, -1}, {D, 0, -1}, 8, -1, 0, 0},
        {{U, 0, -1}, {U, 0, -1}, 8, -1, 0, 0},
    };
    for (const row &r : rows) {
        const cal_half_facts facts[2] = {r.first, r.second};
        SCOPED_TRACE(state_name(r.first.first) + " " + std::to_string(r.first.version) + " / " +
                     state_name(r.second.first) + " " + std::to_string(r.second.version));
        const cal_half_choice c = cal_choose_half(facts);
        EXPECT_EQ(c.row, r.row);
        EXPECT_EQ(c.none, r.current < 0);
        EXPECT_EQ(c.current, r.current < 0 ? 0 : r.current);
        EXPECT_EQ(c.behind_first, r.behind_first);
        EXPECT_EQ(c.weigh_other, r.weigh_other);
        EXPECT_NE(std::string(cal_half_row_text(c.row)), "");
    }
}

// The table asks what the rests hold only where it decides a row.
TEST(HalfTable, RestsAreMeasuredOnlyForDamagedBesideUnreadable)
{
    const cal_first_state states[] = {V, E, C, D, U};
    for (cal_first_state a : states)
        for (cal_first_state b : states) {
            const cal_half_facts facts[2] = {{a, 0, -1}, {b, 0, -1}};
            EXPECT_EQ(cal_half_needs_rests(facts), (a == D && b == U) || (a == U && b == D))
                << state_name(a) << " " << state_name(b);
        }
}

}  // namespace
