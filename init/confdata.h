// Configuration-data protection: built-in hash entries for the start-up and
// system directories, and the check of "/etc/init.conf" against the
// reference hash that the entry tree holds for it.
#pragma once

#include <cstdint>

constexpr const char INIT_CONF_PATH[] = "/etc/init.conf";
// The largest "/etc/init.conf" taken: a start-up configuration of a few
// kilobytes, with room to spare; a larger file counts as changed.
constexpr uint64_t INIT_CONF_MAX = 1u << 20;

// Adds the five immutable (d) and seven protected (p) entries of the paths
// that exist. 0; -1 when a path could not be examined for a reason other
// than its absence (its entry, and so its protection, is then missing:
// reported with an error line, and the other entries are still added).
int add_protection_entries();
// 0 when "/etc/init.conf" matches its reference hash or the tree holds none
// for it; -1 when it is missing, cannot be hashed, is larger than
// INIT_CONF_MAX or does not match.
int check_init_conf();
