/*
 * Parses the command line into process-wide globals: three int switches, the hash list path and
 * the first operand. The two strings are heap copies owned here: replace_string swaps them and
 * free_options releases them. A parse only sets globals and never clears them.
 */
#include "init/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int no_flush;
char *hashlist_path;
int initrd_mode;
char *first_argument;
int flush_cache;
int developer_mode;

namespace {

constexpr const char KERNEL_HASHLIST_PATH[] = "/sys/kernel/security/keepstone/hashlist";

const char USAGE[] =
    "Usage: %s [-h] [-i] [-n] [-s FILE] [/]\n"
    "  -h,--help              print help text\n"
    "  -n,--no-flush          do not flush verification cache\n"
    "  -s,--sha1file FILE     use FILE as hashlist file\n"
    "  -i,--initrd            initrd mode.\n"
    "The argument / (the root file system) flushes the verification cache (unless -n).\n"
    "-s: the file must exist; it is neither created nor truncated.\n"
    "Exit status: 0 the security hardware was opened (also after the malfunction\n"
    "state), 1 it could not be opened, 255 after -h or a fatal signal.\n";

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"initrd", no_argument, nullptr, 'i'},
    {"no-flush", no_argument, nullptr, 'n'},
    {"sha1file", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

// Copies before freeing, so a failed copy leaves the slot holding its old string; the process then
// exits with status 1.
void replace_string(char **slot, const char *text)
{
    char *copy = strdup(text);
    if (!copy) {
        perror("keepstone-init");
        exit(1);
    }
    free(*slot);
    *slot = copy;
}

}  // namespace

int parse_options(int argc, char **argv)
{
    optind = 0;  // full re-initialisation of the parser
    bool hashlist_given = false;
    for (;;) {
        int c = getopt_long(argc, argv, "hins:", LONG_OPTIONS, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'h':
            printf(USAGE, argv[0]);
            // Returns at once, so options after -h are never read and the default hash list path
            // is never set; hashlist_path can stay null.
            return 1;
        case 'i':
            initrd_mode = 1;
            break;
        case 'n':
            no_flush = 1;
            break;
        case 's':
            replace_string(&hashlist_path, optarg);
            hashlist_given = true;
            printf("securityfs hashfile in %s\n", hashlist_path);
            break;
        default:
            break;  // unknown option or -s without its argument
        }
    }
    // Without -s the securityfs path is used. With several -s options, the last one wins.
    if (!hashlist_given)
        replace_string(&hashlist_path, KERNEL_HASHLIST_PATH);
    // getopt_long moves operands behind the options, so optind names the first operand wherever it
    // stood, and later operands are ignored. flush_cache is set only for exactly "/" (not "//"),
    // whether or not -n was given.
    if (optind < argc) {
        replace_string(&first_argument, argv[optind]);
        flush_cache = strcmp(first_argument, "/") == 0;
    }
    return 0;
}

void free_options()
{
    free(hashlist_path);
    hashlist_path = nullptr;
    free(first_argument);
    first_argument = nullptr;
}
