// One fault on the flash never rolls a block back: a block whose newest
// copy the fault does not touch reads its acknowledged value, one whose
// newest copy it touches reads that value (repaired) or fails, and the
// writes after it succeed, also once a page that could not be read reads
// again.
#include "cal/test_flash.h"

#include <map>

namespace cal_test {
namespace {

using SingleFault = Flash;

// Reads the block: its result and value.
std::pair<int, std::string> read_value(Flash &t, const std::string &name, int flags = 0)
{
    std::string got;
    const int r = t.read(name, &got, flags);
    return {r, got};
}

// The block reads its acknowledged value (the last one in the history).
void expect_acked(Flash &t, const std::string &name, int flags = 0)
{
    const auto &values = t.history[{name, flags}];
    ASSERT_FALSE(values.empty()) << name;
    const auto got = read_value(t, name, flags);
    EXPECT_EQ(got.first, 0) << name;
    EXPECT_TRUE(got.second == values.back())
        << name << " reads '" << got.second.substr(0, 12) << "', acknowledged '"
        << values.back().substr(0, 12) << "'";
}

// The block reads its acknowledged value or fails; never an older one.
void expect_acked_or_failed(Flash &t, const std::string &name, int flags = 0)
{
    const auto &values = t.history[{name, flags}];
    ASSERT_FALSE(values.empty()) << name;
    const auto got = read_value(t, name, flags);
    if (got.first == 0)
        EXPECT_TRUE(got.second == values.back())
            << name << " reads '" << got.second.substr(0, 12) << "', acknowledged '"
            << values.back().substr(0, 12) << "'";
    else
        EXPECT_EQ(got.first, -1) << name;
}

// Writes the block until a write compacts the current half; returns the
// number of writes made.
int rewrite_until_compacted(Flash &t, const std::string &name, size_t length, int &counter)
{
    auto current = [] {
        cal_context *ctx;
        if (cal_init_ro(&ctx) != 0)
            return -1;
        const int c = ctx->current;
        cal_release(ctx);
        return c;
    };
    const int was = current();
    for (int i = 1; i < 200; i++) {
        std::string v = name + std::to_string(counter++) + "-";
        v.resize(length, name[0]);
        EXPECT_EQ(t.write(name, v), 0);
        if (current() != was)
            return i;
    }
    ADD_FAILURE() << "no compaction";
    return 0;
}

// The current half's first page, which holds only the start of a
// long first block, cannot be read. The small block "c" lies elsewhere:
// it reads its last value, also after the next write and once the page
// reads again.
TEST_F(SingleFault, UnreadableFirstPageOfTheNewerHalfRollsNothingBack)
{
    geometry g;
    g.blocks = 6;  // halves of 32 KiB
    prepare(g);
    ASSERT_EQ(write("A", std::string(14000, 'A')), 0);
    ASSERT_EQ(write("B", std::string(14000, 'B')), 0);
    int n = 0;
    rewrite_until_compacted(*this, "c", 1024, n);
    rewrite_until_compacted(*this, "c", 1024, n);
    std::string v = "c-last";
    v.resize(1024, 'c');
    ASSERT_EQ(write("c", v), 0);  // appended
    cal_context *ctx;
    ASSERT_EQ(cal_init_ro(&ctx), 0);
    const uint32_t first_page = ctx->config[ctx->current].blocks[0].physical;
    cal_release(ctx);
    arm("mtd.unreadable=" + std::to_string(first_page + 1));
    expect_acked(*this, "c");
    expect_acked(*this, "B");
    expect_acked_or_failed(*this, "A");
    ASSERT_EQ(write("post", "post-1"), 0);
    expect_acked(*this, "c");
    expect_acked(*this, "B");
    expect_acked(*this, "post");
    disarm();
    reboot();
    for (const char *name : {"A", "B", "c", "post"})
        expect_acked(*this, name);
    ASSERT_EQ(write("post", "post-2"), 0);
    for (const char *name : {"A", "B", "c", "post"})
        expect_acked(*this, name);
}

// One bit flipped in the data of the last write of an area, long
// after the write was read back: it is no write cut short. The block
// reads its value (the bit repaired through the data CRC), never its
// previous one, and keeps it after the next write of its area.
TEST_F(SingleFault, FlippedBitInTheLastWriteIsRepaired)
{
    struct row {
        const char *what;
        int flags;
        uint32_t area;  // physical offset of the area
        size_t length;
        size_t bit;  // which data bit flips
    } rows[] = {
        {"configuration block, first data byte", 0, 0, 300, 3},
        {"configuration block, last data byte", 0, 0, 300, 300 * 8 - 1},
        {"configuration block over two pages", 0, 0, 3000, 2500 * 8 + 5},
        {"user block, first data byte", CAL_FLAG_USER, 4 * 0x4000, 300, 0},
        {"user block over two pages", CAL_FLAG_USER, 4 * 0x4000, 3000, 2100 * 8 + 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        ASSERT_EQ(write("cfg", "cfg0"), 0);
        ASSERT_EQ(write("x", std::string(r.length, 'o'), r.flags), 0);
        ASSERT_EQ(write("x", std::string(r.length, 'n'), r.flags), 0);
        cal_context *ctx;
        ASSERT_EQ(cal_init_ro(&ctx), 0);
        cal_block_node *node = lookup_block(ctx, "x", r.flags);
        ASSERT_NE(node, nullptr);
        const uint32_t at = r.area + node->address + CAL_HEADER_SIZE + uint32_t(r.bit / 8);
        cal_release(ctx);
        const std::string was = flash(at, 1);
        poke(at, std::string(1, char(uint8_t(was[0]) ^ (1u << (r.bit % 8)))));
        errors.clear();
        expect_acked(*this, "x", r.flags);
        EXPECT_FALSE(has_error("incomplete block")) << "taken for a write cut short";
        ASSERT_EQ(write("y", "y0", r.flags), 0);
        expect_acked(*this, "x", r.flags);
        expect_acked(*this, "y", r.flags);
        expect_acked(*this, "cfg");
    }
}

// The page that holds a block's newest header cannot be read. The block
// reads as failed while it cannot (never its previous value), and its
// newest value once the page reads again: a compaction in between leaves
// it out rather than carrying its older copy over, and it is read in the
// half left behind.
TEST_F(SingleFault, UnreadableNewestHeaderNeverReadsThePreviousValue)
{
    for (int writes_between : {1, 12}) {
        SCOPED_TRACE(std::to_string(writes_between) + " writes while the page cannot be read");
        prepare(geo);
        ASSERT_EQ(write("a", "a0"), 0);  // page 0
        ASSERT_EQ(write("b", "b0"), 0);  // page 1
        ASSERT_EQ(write("a", "a1"), 0);  // page 2
        arm("mtd.unreadable=" + std::to_string(2 * geo.page + 1));
        expect_acked_or_failed(*this, "a");
        for (int i = 0; i < writes_between; i++) {
            ASSERT_EQ(write("p", "p" + std::to_string(i)), 0) << i;
            expect_acked_or_failed(*this, "a");
            expect_acked(*this, "p");
        }
        disarm();
        reboot();
        expect_acked_or_failed(*this, "a");
        const auto got = read_value(*this, "a");
        EXPECT_NE(got.second, "a0") << "rolled back";
        expect_acked(*this, "p");
        ASSERT_EQ(write("p", "p-last"), 0);
        EXPECT_NE(read_value(*this, "a").second, "a0") << "rolled back";
    }
}

// A single write whose header cannot be read may hold a newer copy of any
// block written before it: those fail to read while it cannot be read,
// unless a later copy's version shows which block it holds (each write
// counts a block's version on by one). Blocks written again behind it
// read their later copy. Once the page reads, every block reads its
// acknowledged value.
TEST_F(SingleFault, UnreadableSingleWriteShadowsWhatItMayHold)
{
    struct row {
        const char *what;
        std::vector<std::pair<std::string, std::string>> writes;  // a page each
        size_t unreadable;  // which write's page cannot be read
        // What each block reads while it cannot: its value, or "" to fail.
        std::map<std::string, std::string> reads;
    } rows[] = {
        {"the last write", {{"a", "a0"}, {"b", "b0"}, {"a", "a1"}}, 2,
         {{"a", ""}, {"b", ""}}},
        {"a write the next copy of its block accounts for",
         {{"a", "a0"}, {"b", "b0"}, {"b", "b1"}, {"b", "b2"}}, 2, {{"a", "a0"}, {"b", "b2"}}},
        {"a write followed by another block's next copy",
         {{"a", "a0"}, {"b", "b0"}, {"a", "a1"}, {"b", "b1"}}, 2, {{"a", ""}, {"b", "b1"}}},
        {"a block's first write", {{"a", "a0"}, {"n", "n0"}, {"b", "b0"}}, 1,
         {{"a", ""}, {"b", "b0"}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        for (const auto &w : r.writes)
            ASSERT_EQ(write(w.first, w.second), 0);
        arm("mtd.unreadable=" + std::to_string(r.unreadable * geo.page + 1));
        for (const auto &want : r.reads) {
            const auto got = read_value(*this, want.first);
            if (want.second.empty())
                EXPECT_EQ(got.first, -1) << want.first << " reads '" << got.second << "'";
            else
                EXPECT_EQ(got, std::make_pair(0, want.second)) << want.first;
        }
        disarm();
        for (const auto &want : r.reads)
            expect_acked(*this, want.first);
    }
}

// A block written while an unreadable header may hold a newer copy of it
// takes a version past that copy's: once the page reads, the new write is
// the newest, with no inconsistency in the versions.
TEST_F(SingleFault, WriteOverAShadowedBlockIsNewerThanTheHiddenCopy)
{
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("a", "a1"), 0);  // page 1
    ASSERT_EQ(write("b", "b0"), 0);
    arm("mtd.unreadable=" + std::to_string(geo.page + 1));
    EXPECT_EQ(read_value(*this, "a").first, -1);
    ASSERT_EQ(write("a", "a2"), 0);
    expect_acked(*this, "a");
    disarm();
    errors.clear();
    expect_acked(*this, "a");
    EXPECT_FALSE(has_error("Severe inconsistency in block versioning"));
}

// A page of user data that stays unreadable: the user writes
// that must compact the user area go on, leaving that block out (and
// saying so) once its reads failed again; the other user blocks keep
// their values.
TEST_F(SingleFault, PersistentUnreadableUserPageStopsNoUserWrite)
{
    const uint32_t user = 4 * geo.erase;
    ASSERT_EQ(write("u1", std::string(3000, '1'), CAL_FLAG_USER), 0);  // pages 0 and 1
    ASSERT_EQ(write("u0", "u0-v0", CAL_FLAG_USER), 0);                  // page 2
    arm("mtd.unreadable=" + std::to_string(user + geo.page + 1));
    int refused = 0;
    for (uint32_t i = 0; i < 3 * 2 * geo.erase / geo.page; i++)
        if (write("u2", "u2-" + std::to_string(i), CAL_FLAG_USER) != 0)
            refused++;
    EXPECT_LE(refused, 1) << "user writes refused for good";
    EXPECT_TRUE(has_error("user block 'u1' could not be read; leaving it out"));
    expect_acked(*this, "u0", CAL_FLAG_USER);
    expect_acked(*this, "u2", CAL_FLAG_USER);
    disarm();
    reboot();
    expect_acked(*this, "u0", CAL_FLAG_USER);
    expect_acked(*this, "u2", CAL_FLAG_USER);
    const auto u1 = read_value(*this, "u1", CAL_FLAG_USER);
    EXPECT_TRUE(u1.first == -2 || (u1.first == 0 && u1.second == std::string(3000, '1')));
}

}  // namespace
}  // namespace cal_test
