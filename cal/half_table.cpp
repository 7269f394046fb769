// The half choice table. X is the half a row takes, Y the other one; the
// rows are tried in order, each for X = config1 and X = config2, and the
// first that matches decides:
//
// | row | first(X)  | first(Y)                 | current                       |
// |-----|-----------|--------------------------|-------------------------------|
// | 1   | valid     | valid                    | the newer version (equal: config2) |
// | 2   | valid     | erased or cleared        | X                             |
// | 3   | valid     | damaged                  | X; Y weighed by its rest      |
// | 4   | valid     | unreadable               | X; Y weighed by its rest      |
// | 5   | damaged   | erased or cleared        | X, read behind its first header |
// |     | cleared   | erased                   | X, read behind its first header |
// | 6   | damaged   | unreadable, X's rest holds blocks and Y's none | X, read behind its first header |
// | 7   | unreadable| erased, cleared or damaged | X, read behind its first page |
// | 8   | any other pair                       | none: config1, started anew by the first write |
#include "cal/half_table.h"

#include "cal/cal.h"

namespace {

bool empty_first(cal_first_state s) { return s == CAL_FIRST_ERASED || s == CAL_FIRST_CLEARED; }

// Whether the row matches with X = half x.
bool row_matches(int row, const cal_half_facts f[2], int x)
{
    const cal_half_facts &X = f[x], &Y = f[1 - x];
    switch (row) {
    case 1:
        return X.first == CAL_FIRST_VALID && Y.first == CAL_FIRST_VALID;
    case 2:
        return X.first == CAL_FIRST_VALID && empty_first(Y.first);
    case 3:
        return X.first == CAL_FIRST_VALID && Y.first == CAL_FIRST_DAMAGED;
    case 4:
        return X.first == CAL_FIRST_VALID && Y.first == CAL_FIRST_UNREAD;
    case 5:
        return (X.first == CAL_FIRST_DAMAGED && empty_first(Y.first)) ||
               (X.first == CAL_FIRST_CLEARED && Y.first == CAL_FIRST_ERASED);
    case 6:
        return X.first == CAL_FIRST_DAMAGED && Y.first == CAL_FIRST_UNREAD &&
               X.rest_holds_blocks == 1 && Y.rest_holds_blocks == 0;
    case 7:
        return X.first == CAL_FIRST_UNREAD &&
               (empty_first(Y.first) || Y.first == CAL_FIRST_DAMAGED);
    default:
        return true;
    }
}

}  // namespace

extern "C" {

int cal_half_needs_rests(const cal_half_facts f[2])
{
    return (f[0].first == CAL_FIRST_DAMAGED && f[1].first == CAL_FIRST_UNREAD) ||
           (f[1].first == CAL_FIRST_DAMAGED && f[0].first == CAL_FIRST_UNREAD);
}

cal_half_choice cal_choose_half(const cal_half_facts f[2])
{
    cal_half_choice c{8, 0, 0, 0, 1};
    for (int row = 1; row <= 7; row++)
        for (int x = 0; x < 2; x++) {
            if (!row_matches(row, f, x))
                continue;
            c.row = row;
            c.none = 0;
            c.current = x;
            if (row == 1)
                c.current = f[1].version == f[0].version ||
                                    cal_version_newer(f[1].version, f[0].version)
                                ? 1
                                : 0;
            c.behind_first = row >= 5;
            c.weigh_other = row == 3 || row == 4;
            return c;
        }
    return c;
}

const char *cal_half_row_text(int row)
{
    switch (row) {
    case 1:
        return "both first headers valid; the newer version is current";
    case 2:
        return "one first header valid, the other half holds no run";
    case 3:
        return "one first header valid, the other damaged; that half is weighed by its rest";
    case 4:
        return "one first header valid, the other unreadable; that half is weighed by its rest";
    case 5:
        return "one first header damaged or cleared, the other half holds no run; read behind it";
    case 6:
        return "one first header damaged, the other unreadable and its rest empty; read behind it";
    case 7:
        return "one first page unreadable, the other half holds no valid run; read behind it";
    default:
        return "neither half holds a run; the first write starts config1 anew";
    }
}

}  // extern "C"
