/*
 * Tests for the hash entry store. Entries built with new_hash_entry are kept by device and inode,
 * compared as signed 32-bit numbers. load_all writes one record per held entry, in that order, and
 * format_entry builds each record. A second entry with an already held key is settled by hashing
 * the file at its path. Entries stay held across add calls within a test, and the HashListTest
 * fixture supplies dir, out, touch and the readers of written records.
 */
#include "init/hash_entry.h"

#include "init/log.h"
#include "init/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Record ends hold a NUL, so they are built with an explicit length; a plain "\0\n" literal would
// stop at the NUL.
std::string bytes(const char *p, size_t n) { return std::string(p, n); }

// SHA-1 of the given text, so that a test file's content can match, or fail to match, one of two
// duplicate entries' hashes.
std::array<uint8_t, 20> digest_of(const std::string &content)
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, content.data(), uint32_t(content.size()));
    std::array<uint8_t, 20> d;
    sha1_final(d.data(), &ctx);
    return d;
}

// Twenty copies of one byte, as a recognisable hash.
std::array<uint8_t, 20> filled(uint8_t b)
{
    std::array<uint8_t, 20> h;
    h.fill(b);
    return h;
}

class HashEntries : public HashListTest {
protected:
    // Splits the credential pairs into the parallel type and value arrays that new_hash_entry
    // takes. No pairs gives a count of 0 with empty vectors' data pointers.
    void add(uint32_t dev, uint32_t ino, int type, std::array<uint8_t, 20> h = {},
             std::vector<std::pair<long, long>> creds = {}, const char *path = "/nonexistent",
             const char *source = "src", long sid = 0, int a1 = 0, int a2 = 0, int a3 = 0)
    {
        std::vector<long> t, v;
        for (auto &c : creds) {
            t.push_back(c.first);
            v.push_back(c.second);
        }
        ASSERT_EQ(new_hash_entry(dev, ino, source, a1, a2, a3, type, h.data(), path,
                                 int(creds.size()), t.data(), v.data(), sid),
                  0);
    }
    // The records load_all writes, in order.
    std::vector<std::string> written() { return loaded_records(out); }
    // The numbers of a record's text part.
    static std::string text_of(const std::string &rec) { return record_text(rec); }
};

// Hash bytes 0x00 and 0x0a sit inside the records, so a record must be written by its length and
// not as a line or C string. Types 0 to 4 write the letters s, x, d, t and p. Types 7 and -1 make
// no record and are not counted as write errors.
TEST_F(HashEntries, RecordsBytePerByte)
{
    std::array<uint8_t, 20> h{};
    for (int i = 0; i < 20; i++)
        h[size_t(i)] = uint8_t(i * 13);
    h[3] = 0x00;
    h[4] = 0x0a;
    std::vector<std::pair<long, long>> eight;
    for (long i = 0; i < 8; i++)
        eight.push_back({i, 100 + i});
    // Gives text " 1 10 1 2 3 7 0": device, inode, the three ints, the source id, then the pair
    // count.
    add(1, 10, 0, h, {}, "/x", "src", 7, 1, 2, 3);                  // s, no credentials
    add(1, 11, 2, h, {{3, 5}});                                      // d, one pair
    // A p record carries no hash bytes even though eight pairs follow; only s and t records carry
    // them.
    add(1, 12, 4, {}, eight);                                        // p, eight pairs
    add(1, 13, 3, h, {{-1, -5}});                                    // t
    add(1, 14, 1);                                                   // x
    add(1, 15, 7, h);                                                // never written
    add(1, 16, -1, h);                                               // never written
    int errors = hash_write_errors();
    auto recs = written();
    ASSERT_EQ(recs.size(), 5u);
    std::string hs(reinterpret_cast<const char *>(h.data()), 20);
    EXPECT_EQ(recs[0], "s" + hs + " 1 10 1 2 3 7 0" + bytes("\0\n", 2));
    EXPECT_EQ(recs[1], "d 1 11 0 0 0 0 1 3 5" + bytes("\0\n", 2));
    EXPECT_EQ(recs[2], "p 1 12 0 0 0 0 8 0 100 1 101 2 102 3 103 4 104 5 105 6 106 7 107" +
                           bytes("\0\n", 2));
    EXPECT_EQ(recs[3], "t" + hs + " 1 13 0 0 0 0 1 -1 -5" + bytes("\0\n", 2));
    EXPECT_EQ(recs[4], "x 1 14 0 0 0 0 0" + bytes("\0\n", 2));
    EXPECT_EQ(hash_write_errors(), errors);
}

// Length is letter plus 20 hash bytes plus "\0\n" for type 0, giving 23 + 14 = 37. Type 2 has no
// hash, giving 3 + 14 = 17. An unknown type returns -1 and leaves '?' as the first byte.
TEST_F(HashEntries, FormatEntryLengthsAndBadType)
{
    hash_entry e{};
    e.type = 0;
    char buf[HASH_RECORD_MAX];
    EXPECT_EQ(format_entry(&e, buf), 23 + int(std::strlen(" 0 0 0 0 0 0 0")));
    e.type = 2;
    EXPECT_EQ(format_entry(&e, buf), 3 + int(std::strlen(" 0 0 0 0 0 0 0")));
    for (int bad : {5, 7, -1}) {
        e.type = bad;
        buf[0] = 'z';
        EXPECT_EQ(format_entry(&e, buf), -1);
        EXPECT_EQ(buf[0], '?');
    }
}

// The numbers of a record are written as "%d" and "%ld" write them, at
// their limits too.
TEST_F(HashEntries, RecordNumbersAtTheirLimits)
{
    // Device and inode are printed as signed 32-bit values, so 0xFFFFFFFF appears as -1 and
    // 0x80000000 as -2147483648.
    struct row {
        uint32_t device, inode;
        int a1, a2, a3;
        long source_id;
        long type, value;
    } rows[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFFFFFFFFu, 0x80000000u, INT32_MIN, INT32_MAX, -1, LONG_MIN, LONG_MIN, LONG_MAX},
        {0x7FFFFFFFu, 10, 9, -10, 100, LONG_MAX, -9, 1000000007},
    };
    for (const row &r : rows) {
        // One pair, whose type and value fields point straight at the row's longs.
        entry_credentials creds{1, const_cast<long *>(&r.type), const_cast<long *>(&r.value)};
        hash_entry e{};
        e.type = 2;
        e.device = r.device;
        e.inode = r.inode;
        e.a1 = r.a1;
        e.a2 = r.a2;
        e.a3 = r.a3;
        e.source_id = r.source_id;
        e.credentials = &creds;
        char expected[HASH_RECORD_MAX];
        int n = std::snprintf(expected, sizeof expected, "d %d %d %d %d %d %ld 1 %ld %ld",
                              int32_t(r.device), int32_t(r.inode), r.a1, r.a2, r.a3,
                              r.source_id, r.type, r.value);
        char buf[HASH_RECORD_MAX];
        // The returned length counts the "\0\n" ending beyond the snprintf text.
        ASSERT_EQ(format_entry(&e, buf), n + 2);
        EXPECT_EQ(std::string(buf, size_t(n)), std::string(expected, size_t(n)));
        EXPECT_EQ(std::string(buf + n, 2), bytes("\0\n", 2));
    }
}

// Credentials that do not fit a record make no record.
TEST_F(HashEntries, RecordTooLongForTheKernelIsNotWritten)
{
    // Forty LONG_MIN pairs print 42 characters each, some 1,680 in all, which is more than a
    // record may hold. Type and value share one array.
    std::vector<long> many(40, LONG_MIN);
    entry_credentials creds{int(many.size()), many.data(), many.data()};
    hash_entry e{};
    e.type = 4;
    e.credentials = &creds;
    char buf[HASH_RECORD_MAX];
    EXPECT_EQ(format_entry(&e, buf), -1);
    EXPECT_EQ(buf[0], '?');
}

// Signed order puts device 0xFFFFFFFF (-1) first, and sorts inode 0x80000000 before 0xFFFFFFFF
// before 1 within device 1.
TEST_F(HashEntries, AscendingSignedKeyOrder)
{
    add(1, 1, 2);
    add(1, 0x80000000u, 2);
    add(0xFFFFFFFFu, 5, 2);
    add(0, 7, 2);
    add(1, 0xFFFFFFFFu, 2);
    auto recs = written();
    std::vector<std::string> keys;
    for (auto &r : recs) {
        std::istringstream s(text_of(r));
        std::string dev, ino;
        s >> dev >> ino;
        keys.push_back(dev + "," + ino);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"-1,5", "0,7", "1,-2147483648", "1,-1", "1,1"}));
}

// Keys in any order, with removals and insertions again: the entries held
// and the order of their records stay those of compare_entries whatever
// order the keys came in, and a removed key is gone until it comes again.
TEST_F(HashEntries, KeysInAnyOrderWithRemovals)
{
    struct step {
        char op;  // + insert, - remove
        uint32_t dev, ino;
    } steps[] = {
        {'+', 1, 10}, {'+', 1, 20}, {'+', 1, 30},       // ascending
        {'+', 1, 15}, {'+', 0xFFFFFFFFu, 1},            // below the last key
        {'+', 1, 0x80000000u}, {'+', 2, 0},             // signed order, then ascending again
        {'+', 1, 25}, {'+', 1, 20}, {'+', 1, 15},       // again: the first is kept
        {'-', 1, 20}, {'-', 1, 15}, {'-', 2, 0},        // removed: ascending ones and others
        {'-', 1, 99},                                   // never held
        {'+', 1, 20}, {'+', 2, 0}, {'+', 3, 5},         // back, and past every key
    };
    // A std::set of the signed pairs sorts the same way compare_entries does, so its iteration
    // order is the expected record order.
    std::set<std::pair<int32_t, int32_t>> want;
    for (const step &s : steps) {
        hash_entry key{};
        key.device = s.dev;
        key.inode = s.ino;
        auto k = std::make_pair(int32_t(s.dev), int32_t(s.ino));
        if (s.op == '+') {
            // A repeated key is added with source "again". The check below expects "src", proving
            // the first entry stays.
            add(s.dev, s.ino, 2, {}, {}, "/nonexistent", want.count(k) ? "again" : "src");
            want.insert(k);
        } else {
            hash_entry *removed = delete_entry(&key);
            // delete_entry returns an entry exactly when the key was held; for the key never held
            // it must return null.
            EXPECT_EQ(removed != nullptr, want.erase(k) == 1) << s.dev << "," << s.ino;
            free_hash_entry(removed);
            EXPECT_EQ(find_entry(&key), nullptr);
        }
        const hash_entry *held = find_entry(&key);
        if (s.op == '+') {
            ASSERT_NE(held, nullptr) << s.dev << "," << s.ino;
            EXPECT_STREQ(held->source, "src") << s.dev << "," << s.ino;
        }
    }
    std::vector<std::string> keys, want_keys;
    for (auto &r : written()) {
        std::istringstream s(text_of(r));
        std::string dev, ino;
        s >> dev >> ino;
        keys.push_back(dev + "," + ino);
    }
    for (auto &k : want)
        want_keys.push_back(std::to_string(k.first) + "," + std::to_string(k.second));
    EXPECT_EQ(keys, want_keys);
}

// Each case is checked both ways round, so the result must flip sign.
TEST(CompareEntries, SignedThreeWay)
{
    // 0x7FFFFFFF against 0x80000000 is INT_MAX against INT_MIN. A difference of the two would
    // overflow, yet the result must be 1.
    struct { uint32_t d1, i1, d2, i2; int want; } cases[] = {
        {1, 1, 1, 1, 0},
        {1, 1, 1, 2, -1},
        {1, 0x80000000u, 1, 1, -1},      // inode with the top bit set sorts first
        {0xFFFFFFFFu, 9, 0, 0, -1},
        {0, 0x7FFFFFFFu, 0, 0x80000000u, 1},  // no overflow of a subtraction
        {2, 0, 1, 0xFFFFFFFFu, 1},       // the device decides first
    };
    for (auto &c : cases) {
        hash_entry a{}, b{};
        a.device = c.d1;
        a.inode = c.i1;
        b.device = c.d2;
        b.inode = c.i2;
        EXPECT_EQ(compare_entries(&a, &b), c.want) << c.d1 << "," << c.i1;
        EXPECT_EQ(compare_entries(&b, &a), -c.want) << c.d1 << "," << c.i1;
    }
}

// A type 0 entry with hash a from "one" meets a type 3 entry with hash b from "two" at the same
// key. Equal hashes keep the first silently. Otherwise the file at the path is hashed: matching b
// replaces the entry, giving a 't' record. Matching a, matching neither, or failing to open keeps
// the first. Each outcome is traced on stderr.
TEST_F(HashEntries, DuplicatePolicy)
{
    const std::string first_content = "first", second_content = "second";
    auto first = digest_of(first_content), second = digest_of(second_content);
    const std::string path = dir + "/file", dirpath = dir;
    struct {
        const char *name;
        std::string file_content;  // empty: no file at the path
        std::array<uint8_t, 20> a, b;
        bool use_directory;
        std::string trace;
        bool second_wins;
    } cases[] = {
        {"same hash", "whatever", first, first, false, "", false},
        {"file is the first", first_content, first, second, false,
         "Duplicate different hashes %P - First one selected\n", false},
        {"file is the second", second_content, first, second, false,
         "Duplicate different hashes %P - Second one selected\n", true},
        {"file is neither", "third", first, second, false,
         "Duplicate different hashes %P - Hash error 0\n", false},
        {"file missing", "", first, second, false,
         "Cannot open %P\nDuplicate different hashes %P - Hash error -1\n", false},
        // Only a regular file is read.
        {"directory", "", first, second, true,
         "Cannot open %P\nDuplicate different hashes %P - Hash error -1\n", false},
        {"pipe", "", first, second, false,
         "Cannot open %P\nDuplicate different hashes %P - Hash error -1\n", false},
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe's read end, reached by path. Nothing is ever written to it, so reading it would
    // block, and it must be refused as not a regular file.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
    for (auto &c : cases) {
        // Each case starts from an empty store and no leftover file from the case before.
        release_all_entries();
        unlink(path.c_str());
        if (!c.file_content.empty())
            touch(path, c.file_content);
        std::string p = c.use_directory ? dirpath : path;
        if (std::string(c.name) == "pipe")
            p = pipe_path;
        add(5, 50, 0, c.a, {}, p.c_str(), "one", 1);
        testing::internal::CaptureStderr();
        add(5, 50, 3, c.b, {{1, 2}}, p.c_str(), "two", 2);
        std::string trace = testing::internal::GetCapturedStderr();
        std::string want = c.trace;
        // Every %P in the expected trace becomes the path actually used.
        for (size_t at; (at = want.find("%P")) != std::string::npos;)
            want.replace(at, 2, p);
        EXPECT_EQ(trace, want) << c.name;
        hash_entry key{};
        key.device = 5;
        key.inode = 50;
        const hash_entry *held = find_entry(&key);
        ASSERT_NE(held, nullptr) << c.name;
        EXPECT_STREQ(held->source, c.second_wins ? "two" : "one") << c.name;
        auto recs = written();
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0][0], c.second_wins ? 't' : 's') << c.name;
    }
    close(fds[0]);
    close(fds[1]);
}

TEST_F(HashEntries, InsertFindDelete)
{
    // A null entry inserts nothing and returns null.
    EXPECT_EQ(insert_entry(nullptr, "/x"), nullptr);
    add(2, 20, 2);
    hash_entry key{};
    key.device = 2;
    key.inode = 20;
    // A key's type, here 99, plays no part in finding it.
    key.type = 99;  // only device and inode count
    hash_entry *held = find_entry(&key);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->type, 2);
    // Inserting the held entry again keeps it.
    EXPECT_EQ(insert_entry(held, "/x"), held);
    key.inode = 21;
    EXPECT_EQ(find_entry(&key), nullptr);
    EXPECT_EQ(delete_entry(&key), nullptr);
    key.inode = 20;
    // delete_entry hands the entry back unfreed; the caller frees it.
    hash_entry *removed = delete_entry(&key);
    EXPECT_EQ(removed, held);
    EXPECT_EQ(find_entry(&key), nullptr);
    free_hash_entry(removed);
    EXPECT_TRUE(written().empty());
}

TEST_F(HashEntries, CredentialsAreCopied)
{
    std::vector<long> t = {3, 1}, v = {77, 0};
    uint8_t h[20] = {};
    // The two pairs are changed after the call, yet the record shows 3 77 and 1 0, so the entry
    // kept its own copies.
    ASSERT_EQ(new_hash_entry(1, 1, "s", 0, 0, 0, 2, h, "/x", 2, t.data(), v.data(), 0), 0);
    t[0] = 9;
    v[0] = 9;
    auto recs = written();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(text_of(recs[0]), " 1 1 0 0 0 0 2 3 77 1 0");
}

TEST_F(HashEntries, LoadAllFailures)
{
    add(1, 1, 2);
    add(1, 2, 2);
    std::string missing = dir + "/missing";
    // A missing file gives -2 and is not created.
    EXPECT_EQ(load_all(missing.c_str()), -2);
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);  // nothing created

    // Every write fails on a FIFO that is full: each writing fails, every
    // record is still tried, and the count of failed writes grows across
    // calls.
    std::string fifo = dir + "/full-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing so the FIFO has a reader. The loop then fills it with
    // 4096-byte and then 1-byte writes until neither fits.
    int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(keep, 0);
    const std::string chunk(4096, 'x');
    while (write(keep, chunk.data(), chunk.size()) > 0 || write(keep, "x", 1) > 0) {
    }
    int before = hash_write_errors();
    // Each of the two records fails to write; -3 is returned, and the error count rises by 2 per
    // call.
    EXPECT_EQ(load_all(fifo.c_str()), -3);
    EXPECT_EQ(hash_write_errors(), before + 2);
    EXPECT_EQ(load_all(fifo.c_str()), -3);
    EXPECT_EQ(hash_write_errors(), before + 4);
    close(keep);

    // A device is no file for the records: refused before any write.
    EXPECT_EQ(load_all("/dev/full"), -2);
    EXPECT_EQ(hash_write_errors(), before + 4);
}

// The file named with -s takes the records only in its own place: a
// symbolic link there is refused, and the file it leads to is untouched.
TEST_F(HashEntries, LoadAllNeverWritesThroughALink)
{
    add(1, 1, 2);
    std::string victim = dir + "/victim";
    touch(victim, "precious\n");
    std::string link = dir + "/hl.txt";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // The link is refused with -2. The victim's content is checked unchanged, and a directory is
    // refused the same way.
    EXPECT_EQ(load_all(link.c_str()), -2);
    std::ifstream in(victim, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious\n");
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(load_all(sub.c_str()), -2);
}

// A FIFO given as the list's path takes records until it is full; the
// rest are refused, never waited on.
TEST_F(HashEntries, LoadAllIntoAFifoNeverWaits)
{
    // Some 4,000 records of about 20 bytes each exceed a Linux pipe's default 65,536-byte buffer
    // when nothing reads.
    for (uint32_t i = 0; i < 4000; i++)
        add(1, i + 1, 2);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Run in a child so that a blocking load_all cannot hang the test. alarm(10) then kills the
    // child, and the exit check fails.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        _exit(load_all(fifo.c_str()) == -3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "waited on a FIFO";
}

TEST_F(HashEntries, LoadAllDoesNotTruncate)
{
    // The file starts as 200 'Z' bytes; the record overwrites its start and its length stays 200.
    touch(out, std::string(200, 'Z'));
    add(1, 1, 2);
    ASSERT_EQ(load_all(out.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string rec = "d 1 1 0 0 0 0 0" + bytes("\0\n", 2);
    EXPECT_EQ(all.size(), 200u);
    EXPECT_EQ(all.substr(0, rec.size()), rec);
}

TEST_F(HashEntries, StatIds)
{
    std::string f = touch(dir + "/f", "x");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // Both start at 1, so the zeros after the failed call show that failure clears them.
    uint32_t ino = 1, dev = 1;
    EXPECT_EQ(stat_ids(f.c_str(), &ino, &dev), 0);
    EXPECT_EQ(ino, uint32_t(st.st_ino));
    EXPECT_EQ(dev, uint32_t(st.st_dev));
    EXPECT_EQ(stat_ids((dir + "/none").c_str(), &ino, &dev), -1);
    EXPECT_EQ(ino, 0u);
    EXPECT_EQ(dev, 0u);
}

TEST_F(HashEntries, PrintEntriesUsesEachRecordsTextAndNamesNullSources)
{
    // print_entries shows inode, record length, source or "(none)", and the record text. Type 0
    // has length 37 (23 + 14), and type 2 with one pair has 21 (3 + 18). The unknown type goes to
    // stderr with -1 and BAD.
    add(1, 3, 0, filled(0x41), {}, "/x", nullptr);
    add(1, 4, 2, {}, {{3, 9}}, "/x", "pkg");
    add(1, 5, 7, {}, {}, "/x", "bad");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_entries(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "     3 37 (none)  1 3 0 0 0 0 0\n"
                    "     4 21 pkg  1 4 0 0 0 0 1 3 9\n");
    EXPECT_EQ(err, "     5 -1 bad BAD\n");
}

}  // namespace
