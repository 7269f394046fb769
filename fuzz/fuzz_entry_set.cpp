// The entry set of the hash entries against a plain model (an ordered map):
// each four input bytes are one step, an insert, a look-up, a removal or a
// writing of every entry with load_all, on keys from a small range (so
// that they meet) with inodes and devices on both sides of the sign bit.
// Two entries of one key with different hashes are decided by a file: one
// whose SHA-1 the palette holds, or one that does not exist. After every
// step the set must answer as the model does, and load_all must write the
// model's entries, in its order.
#include "init/digest.h"
#include "init/hash_entry.h"
#include "fuzz/sandbox_guard.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

const char FILE_TEXT[] = "the file that decides\n";
std::string decider_path;  // a file whose SHA-1 is palette[1]
std::string records_path;  // the file load_all writes
const char MISSING_PATH[] = "/nonexistent/entry-set-decider";

uint8_t palette[3][SHA1_DIGEST_LENGTH];

struct model_entry {
    int serial;  // kept in a1: tells which entry the set holds
    int type;
    int hash;    // index into the palette
};
// Key order of the set: device, then inode, both signed.
using model_key = std::pair<int32_t, int32_t>;
std::map<model_key, model_entry> model;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "entry set differs from its model: %s\n", what);
    std::abort();
}

// Writes the set with load_all and compares the records with the model.
void check_records()
{
    FILE *f = std::fopen(records_path.c_str(), "w");
    if (!f)
        std::abort();
    std::fclose(f);
    if (load_all(records_path.c_str()) != 0)
        fail("load_all failed");
    f = std::fopen(records_path.c_str(), "rb");
    if (!f)
        std::abort();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    size_t at = 0;
    for (const auto &[key, e] : model) {
        if (e.type < 0 || e.type > 4)
            continue;  // never written
        if (at >= out.size())
            fail("a record is missing");
        char letter = out[at];
        if (letter != "sxdtp"[e.type])
            fail("a record of another type");
        at += 1;
        if (e.type == 0 || e.type == 3) {
            if (out.size() - at < SHA1_DIGEST_LENGTH ||
                std::memcmp(out.data() + at, palette[e.hash], SHA1_DIGEST_LENGTH) != 0)
                fail("a record with another hash");
            at += SHA1_DIGEST_LENGTH;
        }
        size_t nul = out.find('\0', at);
        if (nul == std::string::npos || nul + 1 >= out.size() || out[nul + 1] != '\n')
            fail("a record without its end");
        int device, inode, a1;
        if (std::sscanf(out.c_str() + at, " %d %d %d", &device, &inode, &a1) != 3 ||
            device != key.first || inode != key.second || a1 != e.serial)
            fail("a record of another entry, or out of order");
        at = nul + 2;
    }
    if (at != out.size())
        fail("a record too many");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string dir = scratch_directory("fuzz-entry-set");
    decider_path = dir + "/decider";
    records_path = dir + "/records";
    FILE *f = std::fopen(decider_path.c_str(), "w");
    if (!f || std::fputs(FILE_TEXT, f) < 0 || std::fclose(f) != 0)
        std::abort();
    sha1_ctx ctx;
    std::memset(palette[0], 0, SHA1_DIGEST_LENGTH);
    sha1_init(&ctx);
    sha1_update(&ctx, FILE_TEXT, uint32_t(std::strlen(FILE_TEXT)));
    sha1_final(palette[1], &ctx);
    std::memset(palette[2], 0x5a, SHA1_DIGEST_LENGTH);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int serial = 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint8_t op = data[i], a = data[i + 1], b = data[i + 2], c = data[i + 3];
        // Devices and inodes of a few values, some with the sign bit set.
        uint32_t device = (a & 3) | (a & 4 ? 0x80000000u : 0);
        uint32_t inode = (b & 0x3f) | (b & 0x40 ? 0x80000000u : 0);
        model_key key{int32_t(device), int32_t(inode)};
        hash_entry probe{};
        probe.device = device;
        probe.inode = inode;
        auto held = model.find(key);
        switch (op & 3) {
        case 0:
        case 1: {  // insert
            model_entry e{++serial, (op >> 2) % 6, c % 3};
            bool decided_by_file = (c / 3) & 1;
            const char *path = decided_by_file ? decider_path.c_str() : MISSING_PATH;
            if (new_hash_entry(device, inode, nullptr, e.serial, 0, 0, e.type, palette[e.hash],
                               path, 0, nullptr, nullptr, 0) != 0)
                fail("no entry made");
            if (held == model.end())
                model[key] = e;
            else if (held->second.hash != e.hash && decided_by_file && held->second.hash != 1 &&
                     e.hash == 1)
                held->second = e;  // the file's SHA-1 is the new entry's
            break;
        }
        case 2: {  // look-up, then perhaps a removal
            hash_entry *found = find_entry(&probe);
            if ((found != nullptr) != (held != model.end()))
                fail("find_entry");
            if (found && found->a1 != held->second.serial)
                fail("find_entry found another entry");
            if (op & 4) {
                hash_entry *removed = delete_entry(&probe);
                if (removed != found)
                    fail("delete_entry");
                free_hash_entry(removed);
                if (held != model.end())
                    model.erase(held);
                if (find_entry(&probe))
                    fail("an entry found after its removal");
            }
            break;
        }
        case 3:
            check_records();
            break;
        }
    }
    check_records();
    release_all_entries();
    model.clear();
    return 0;
}
