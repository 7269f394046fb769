#!/usr/bin/env python3
"""lines_match.py EXPECTED ACTUAL: status 0 when the text of ACTUAL matches
EXPECTED line for line, where a line "..." in EXPECTED stands for any run
of lines (none included); status 1 otherwise. A last empty line of ACTUAL
is not a line of its own."""
import sys
from functools import lru_cache

want = open(sys.argv[1]).read().split("\n")[:-1]
have = open(sys.argv[2]).read().split("\n")
if have and have[-1] == "":
    have.pop()


@lru_cache(maxsize=None)
def m(i, j):
    if i == len(want):
        return j == len(have)
    if want[i] == "...":
        return any(m(i + 1, k) for k in range(j, len(have) + 1))
    return j < len(have) and want[i] == have[j] and m(i + 1, j + 1)


sys.setrecursionlimit(100000)
sys.exit(0 if m(0, 0) else 1)
