// Reading and writing blocks on the simulated NAND flash: names, flags,
// versions, placement, compaction, and power cuts at every flash operation
// of a write.
#include "cal/test_flash.h"
#include "cal/test_scenarios.h"

#include "sim/models/mtd.h"

#include <cstring>
#include <functional>
#include <map>

namespace cal_test {
namespace {

using Blocks = Flash;

// The block's header as the current context lists it.
bool listed(const std::string &name, int flags, cal_block_header *out, uint32_t *address = nullptr,
            int *current = nullptr)
{
    cal_context *ctx;
    if (cal_init_ro(&ctx) != 0)
        return false;
    cal_block_node *n = lookup_block(ctx, name.c_str(), flags);
    if (n) {
        *out = n->header;
        if (address)
            *address = n->address;
    }
    if (current)
        *current = ctx->current;
    cal_release(ctx);
    return n != nullptr;
}

// Wipes the seal behind the current half's run (the copy of its first
// block, named like it, at a page boundary behind it), as the plain rules
// write a run: the block's newest copy is then the run's own.
void wipe_seal(Flash &t, const std::string &name, int flags = 0)
{
    cal_block_header h;
    uint32_t at = 0;
    int current = -1;
    ASSERT_TRUE(listed(name, flags, &h, &at, &current));
    ASSERT_GT(at, 0u);
    ASSERT_EQ(at % t.geo.page, 0u);
    t.poke(uint32_t(current) * 2 * t.geo.erase + at,
           std::string(cal_round_up(CAL_HEADER_SIZE + h.length, t.geo.page), '\xff'));
}

TEST_F(Blocks, NamesUpToSixteenCharacters)
{
    EXPECT_EQ(write("0123456789abcdefg", "x"), -1);
    EXPECT_TRUE(has_error("cal_write_block: too long name"));
    std::string got;
    EXPECT_EQ(read("0123456789abcdefg", &got), -1);
    EXPECT_TRUE(has_error("cal_read_block: too long name"));
    EXPECT_EQ(write("0123456789abcdef", "sixteen"), 0);
    EXPECT_EQ(read("0123456789abcdef", &got), 0);
    EXPECT_EQ(got, "sixteen");
    EXPECT_EQ(read("missing", &got), -2);
    EXPECT_TRUE(has_debug("block 'missing' not found"));
}

TEST_F(Blocks, FlagsAndWriteOnceBlocks)
{
    EXPECT_EQ(write("x", "1", CAL_FLAG_USER | CAL_FLAG_WRITE_ONCE), -1);
    EXPECT_TRUE(has_error("write-once user blocks not supported"));
    EXPECT_EQ(write("once", "first", CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(write("once", "second", CAL_FLAG_WRITE_ONCE), -1);
    EXPECT_TRUE(has_error("trying to overwrite write-once block"));
    // A configuration block of the same name counts its own versions (the
    // first one 0), and reads keep finding the write-once block.
    EXPECT_EQ(write("once", "config"), 0);
    cal_block_header h;
    ASSERT_TRUE(listed("once", CAL_FLAG_WRITE_ONCE, &h));
    EXPECT_EQ(h.flags, CAL_HDR_FLAG_WRITE_ONCE);
    cal_context *ctx;
    ASSERT_EQ(cal_init_ro(&ctx), 0);
    cal_block_node *cfg = find_block_in_list(ctx->config_list, "once");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->header.version, 0);
    cal_release(ctx);
    std::string got;
    EXPECT_EQ(read("once", &got), 0);
    EXPECT_EQ(got, "first");
    // User blocks live apart.
    EXPECT_EQ(write("once", "user", CAL_FLAG_USER), 0);
    EXPECT_EQ(read("once", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "user");
}

TEST_F(Blocks, WriteOnceBlocksGoToTheOtpRegion)
{
    geometry g;
    g.otp = g.erase;
    prepare(g);
    EXPECT_EQ(write("w", "written once", CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(flash(0, 4, true), "ConF");
    EXPECT_EQ(flash(0, 4), "\xff\xff\xff\xff");  // not in the halves
    std::string got;
    EXPECT_EQ(read("w", &got), 0);
    EXPECT_EQ(got, "written once");
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(write("w" + std::to_string(i), "x", CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(write("full", "x", CAL_FLAG_WRITE_ONCE), -1);
    EXPECT_TRUE(has_error("block doesn't fit into write-once region"));
    EXPECT_EQ(read("full", &got), -2);
    // One damaged byte in the region's first header costs nothing.
    poke(4, std::string(1, char(flash(4, 1, true)[0] ^ 0x04)), true);
    EXPECT_EQ(read("w", &got), 0);
    EXPECT_EQ(got, "written once");
    EXPECT_EQ(read("w6", &got), 0);
}

// The OTP region is reached only in OTP mode, and never written over.
TEST_F(Blocks, OtpRegionIsNeverMistakenOrOverwritten)
{
    geometry g;
    g.otp = g.erase;
    prepare(g);
    EXPECT_EQ(write("c", "config"), 0);
    std::string before = flash(0, 6 * g.erase);
    cal_context *ctx;
    ASSERT_EQ(cal_init_rw(&ctx), 0);
    arm("mtd.otpselect.on=5");
    EXPECT_EQ(cal_write_block(ctx, "w", reinterpret_cast<const unsigned char *>("w"), 1,
                              CAL_FLAG_WRITE_ONCE),
              -1);
    EXPECT_TRUE(has_error("onen_set_otp_mode: ioctl OTPSELECT"));
    cal_release(ctx);
    disarm();
    EXPECT_EQ(flash(0, 6 * g.erase), before);  // the first half is untouched
    std::string got;
    EXPECT_EQ(read("c", &got), 0);
    // A damaged write-once area (bad header between valid blocks) is not
    // written over.
    poke(0, block_bytes("w1", "one", 0, CAL_HDR_FLAG_WRITE_ONCE), true);
    poke(g.page, "ConF garbage", true);
    poke(2 * g.page, block_bytes("w2", "two", 0, CAL_HDR_FLAG_WRITE_ONCE), true);
    std::string otp = flash(0, g.erase, true);
    EXPECT_EQ(write("w3", "three", CAL_FLAG_WRITE_ONCE), -1);
    EXPECT_TRUE(has_error("write-once area damaged; not writing over it"));
    EXPECT_EQ(flash(0, g.erase, true), otp);
}

TEST_F(Blocks, VersionsCountUpAndWrap)
{
    cal_block_header h;
    EXPECT_EQ(write("x", "a"), 0);
    ASSERT_TRUE(listed("x", 0, &h));
    EXPECT_EQ(h.version, 0);
    EXPECT_EQ(write("x", "b"), 0);
    ASSERT_TRUE(listed("x", 0, &h));
    EXPECT_EQ(h.version, 1);
    // After 255 comes 0, which counts as newer.
    prepare(geo);
    poke(0, block_bytes("x", "old", 255));
    EXPECT_EQ(write("x", "new"), 0);
    ASSERT_TRUE(listed("x", 0, &h));
    EXPECT_EQ(h.version, 0);
    std::string got;
    EXPECT_EQ(read("x", &got), 0);
    EXPECT_EQ(got, "new");
    EXPECT_FALSE(has_error("Severe inconsistency in block versioning"));
}

TEST_F(Blocks, SingleWritesTakeWholePages)
{
    EXPECT_EQ(write("first", "1"), 0);
    cal_block_header h;
    uint32_t at = 0;
    EXPECT_EQ(write("hundred", std::string(100, 'h')), 0);
    ASSERT_TRUE(listed("hundred", 0, &h, &at));
    EXPECT_EQ(at, 2048u);
    EXPECT_EQ(flash(2048 + 136, 2048 - 136), std::string(2048 - 136, '\xff'));
    EXPECT_EQ(write("big", std::string(2013, 'b')), 0);  // 2049 bytes: two pages
    ASSERT_TRUE(listed("big", 0, &h, &at));
    EXPECT_EQ(at, 4096u);
    EXPECT_EQ(write("next", "n"), 0);
    ASSERT_TRUE(listed("next", 0, &h, &at));
    EXPECT_EQ(at, 8192u);
    // An empty block: data CRC 0, read back as 0 bytes.
    EXPECT_EQ(write("empty", ""), 0);
    ASSERT_TRUE(listed("empty", 0, &h));
    EXPECT_EQ(h.data_crc, 0u);
    std::string got = "x";
    EXPECT_EQ(read("empty", &got), 0);
    EXPECT_EQ(got, "");
}

TEST_F(Blocks, BlockLargerThanItsAreaIsRefused)
{
    EXPECT_EQ(write("a", "a"), 0);
    std::string before = flash(0, 6 * geo.erase);
    EXPECT_EQ(write("huge", std::string(2 * geo.erase, 'h')), -1);
    EXPECT_TRUE(has_error("block size too big"));
    EXPECT_EQ(flash(0, 6 * geo.erase), before);
    prepare(geo);
    EXPECT_EQ(write("huge", std::string(2 * geo.erase - 36, 'h')), 0);  // exactly fits
}

// Areas are made of good erase blocks only: blocks that span an erase
// block boundary are split around the bad ones, and a bad block is never
// written or erased.
TEST_F(Blocks, BadEraseBlocksAreSkipped)
{
    geometry g;
    g.blocks = 10;
    g.bad = {1, 5};  // 8 good: config1 = 0, 2; config2 = 3, 4; user = 6, 7
    prepare(g);
    const std::string big(g.erase + 1000, 'B');
    EXPECT_EQ(write("small", "s"), 0);
    EXPECT_EQ(write("big", big), 0);  // from page 1 of block 0 into block 2
    std::string got;
    EXPECT_EQ(read("big", &got), 0);
    EXPECT_EQ(got, big);
    EXPECT_EQ(flash(2 * g.erase, 4), big.substr(g.erase - g.page - 36, 4));
    // Fill up and compact into config2 (blocks 3 and 4).
    cal_block_header h;
    int current = 0;
    for (int i = 0; i < 20 && current == 0; i++) {
        ASSERT_EQ(write("small", std::string(1000, char('a' + i))), 0);
        ASSERT_TRUE(listed("big", 0, &h, nullptr, &current));
    }
    EXPECT_EQ(current, 1);
    EXPECT_EQ(flash(3 * g.erase, 4), "ConF");
    EXPECT_EQ(read("big", &got), 0);
    EXPECT_EQ(got, big);
    EXPECT_EQ(write("u", std::string(g.erase, 'u'), CAL_FLAG_USER), 0);
    EXPECT_EQ(read("u", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, std::string(g.erase, 'u'));
    EXPECT_EQ(flash(6 * g.erase, 4), "ConF");
    EXPECT_EQ(flash(1 * g.erase, g.erase), std::string(g.erase, '\xff'));
    EXPECT_EQ(flash(5 * g.erase, g.erase), std::string(g.erase, '\xff'));
}

TEST_F(Blocks, ReadsComeFromTheCacheTheSecondTime)
{
    EXPECT_EQ(write("x", "cached"), 0);
    cal_context *ctx;
    ASSERT_EQ(cal_init_ro(&ctx), 0);
    for (int i = 0; i < 2; i++) {
        unsigned char *p = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(cal_read_block(ctx, "x", &p, &len, 0), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p), len), "cached");
        free(p);
    }
    EXPECT_TRUE(has_debug("block 'x', len 6 found from cache"));
    cal_release(ctx);
}

TEST_F(Blocks, CompactionPacksBlocksIntoTheOtherHalf)
{
    const uint32_t half = 2 * geo.erase;
    EXPECT_EQ(write("a", std::string(10, 'a')), 0);
    EXPECT_EQ(write("b", "bbb"), 0);
    // Fill the first half with rewrites of b (one page each).
    for (uint32_t i = 2; i < half / geo.page; i++)
        ASSERT_EQ(write("b", "bb" + std::to_string(i)), 0);
    int current = -1;
    cal_block_header h;
    ASSERT_TRUE(listed("a", 0, &h, nullptr, &current));
    EXPECT_EQ(current, 0);
    EXPECT_EQ(write("b", "BBB"), 0);  // does not fit: compaction
    EXPECT_TRUE(has_debug("block doesn't fit into empty space"));
    uint32_t at = 99;
    // The run ends inside the first page: a copy of its first block
    // follows in the next page, so that the run shows itself complete.
    ASSERT_TRUE(listed("a", 0, &h, &at, &current));
    EXPECT_EQ(current, 1);
    EXPECT_EQ(at, geo.page);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(flash(half + geo.page, 46), block_bytes("a", std::string(10, 'a'), 2));
    ASSERT_TRUE(listed("b", 0, &h, &at));
    EXPECT_EQ(at, 48u);
    EXPECT_EQ(h.version, 0);
    std::string image = flash(half, geo.page);
    EXPECT_EQ(image.substr(0, 46), block_bytes("a", std::string(10, 'a'), 1));  // the head + 1
    EXPECT_EQ(image.substr(46, 2), "\xff\xff");
    EXPECT_EQ(image.substr(48, 39), block_bytes("b", "BBB", 0));
    EXPECT_EQ(image.substr(87), std::string(geo.page - 87, '\xff'));
    std::string got;
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "BBB");
    // The next write is appended behind the packed run and its copy.
    EXPECT_EQ(write("c", "c"), 0);
    ASSERT_TRUE(listed("c", 0, &h, &at));
    EXPECT_EQ(at, 2 * geo.page);
}

// The copy behind a run that ends inside the first page shows the run
// complete: the set-up trusts the compacted half without a look at the
// other one (a block only the older half holds is not taken for a sign of
// a compaction cut short). Without the copy the other half is compared.
TEST_F(Blocks, CopyBehindAShortRunSparesTheOtherHalf)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("b", "b0"), 0);
    for (uint32_t i = 2; i <= half / geo.page; i++)
        ASSERT_EQ(write("c", "c" + std::to_string(i)), 0);  // the last one compacts
    int current = -1;
    cal_block_header h;
    ASSERT_TRUE(listed("a", 0, &h, nullptr, &current));
    ASSERT_EQ(current, 1);
    poke(5 * geo.page, block_bytes("zz", "z", 0) + std::string(geo.page - 37, '\xff'));
    errors.clear();
    std::string got;
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c" + std::to_string(half / geo.page));
    EXPECT_FALSE(has_error("config2 lacks blocks of config1"));
    // The copy wiped: the short run no longer shows itself complete.
    poke(half + geo.page, std::string(geo.page, '\xff'));
    EXPECT_EQ(read("zz", &got), 0);
    EXPECT_TRUE(has_error("config2 lacks blocks of config1"));
}

// Every compaction ends with its seal, a copy of the run's first block
// (its version + 1) at the page boundary behind the run; when that copy
// does not fit, the smallest configuration block whose copy does goes
// first; when none does, the run has none.
int current_half();

TEST_F(Blocks, EveryCompactionEndsWithItsSeal)
{
    struct row {
        const char *what;
        std::vector<std::pair<std::string, size_t>> blocks;  // written in order
        const char *first;  // the run's first block; null: no seal
    } rows[] = {
        {"a run over several pages", {{"a", 1500}, {"b", 3000}, {"c", 10}}, "a"},
        {"a first block whose copy does not fit", {{"a", 14000}, {"b", 14000}, {"c", 1000}},
         "c"},
        {"no copy fits", {{"a", 15000}, {"b", 15000}, {"c", 1500}}, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        for (const auto &b : r.blocks)
            ASSERT_EQ(write(b.first, std::string(b.second, b.first[0])), 0);
        int n = 0;
        const std::string last = r.blocks.back().first;
        for (int i = 0; i < 64 && current_half() == 0; i++)
            ASSERT_EQ(write(last, std::string(r.blocks.back().second, char('0' + n++ % 10))), 0);
        ASSERT_EQ(current_half(), 1);
        cal_context *ctx;
        ASSERT_EQ(cal_init_ro(&ctx), 0);
        cal_block_header first;
        ASSERT_EQ(cal_first_header(ctx, &ctx->config[1], &first), 0);
        char name[CAL_NAME_SIZE + 1];
        cal_name_text(first.name, name);
        cal_block_node *node = cal_find_listed(ctx, &ctx->config_list, name);
        ASSERT_NE(node, nullptr);
        if (r.first) {
            EXPECT_STREQ(name, r.first);
            // The newest copy of the first block is the seal behind the run.
            EXPECT_EQ(node->address % geo.page, 0u);
            EXPECT_GT(node->address, 0u);
            EXPECT_EQ(node->header.version, uint8_t(first.version + 1));
            EXPECT_EQ(node->header.data_crc, first.data_crc);
        } else {
            EXPECT_EQ(node->address, 0u);
        }
        cal_release(ctx);
        for (const auto &b : r.blocks) {
            std::string got;
            EXPECT_EQ(read(b.first, &got), 0) << b.first;
        }
    }
}

TEST_F(Blocks, CompactionWithoutOtpTakesWriteOnceBlocksOnce)
{
    EXPECT_EQ(write("cfg", "c"), 0);
    EXPECT_EQ(write("w1", "one", CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(write("w2", "two", CAL_FLAG_WRITE_ONCE), 0);
    for (uint32_t i = 3; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("cfg", std::to_string(i)), 0);
    EXPECT_EQ(write("cfg", "last"), 0);
    cal_context *ctx;
    ASSERT_EQ(cal_init_ro(&ctx), 0);
    EXPECT_EQ(ctx->current, 1);
    std::vector<std::pair<uint32_t, int>> wo;
    for (cal_block_node *n = ctx->wp_list; n; n = n->next)
        wo.push_back({n->address, n->header.version});
    cal_release(ctx);
    const uint32_t after_cfg = 36 + 4;  // "last"
    EXPECT_EQ(wo, (std::vector<std::pair<uint32_t, int>>{{after_cfg, 0}, {after_cfg + 40, 0}}));
    std::string got;
    EXPECT_EQ(read("w2", &got, CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(got, "two");
}

void expect_reads(Flash &t, const std::map<std::string, std::string> &blocks);

TEST_F(Blocks, CorruptDataIsReportedAndDroppedByACompaction)
{
    EXPECT_EQ(write("a", "aaaa"), 0);
    EXPECT_EQ(write("b", "bbbb"), 0);
    poke(36, "XY");  // a's data on the flash (two bytes: no one byte explains it)
    errors.clear();
    std::string got;
    EXPECT_EQ(read("a", &got), -1);
    char want[120];
    snprintf(want, sizeof want,
             "data CRC mismatch on conf block at addr 0x00000000, name 'a' (calc %08x vs. %08x)",
             cal_crc32(reinterpret_cast<const unsigned char *>("XYaa"), 4),
             cal_crc32(reinterpret_cast<const unsigned char *>("aaaa"), 4));
    EXPECT_TRUE(has_error(want)) << (errors.empty() ? "" : errors.back());
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "bbbb");
    // Appends still work; the compaction leaves the damaged block behind
    // (its only copy is damaged, and reads so) rather than every later
    // write.
    const uint32_t half = 2 * geo.erase;
    for (uint32_t i = 2; i < half / geo.page; i++)
        ASSERT_EQ(write("b", std::to_string(i)), 0);
    EXPECT_EQ(write("b", "full"), 0);
    EXPECT_TRUE(has_error("compress_config_area: invalid block data."));
    EXPECT_TRUE(has_error("compress_config_area: dropping damaged block 'a'"));
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "full");
    EXPECT_EQ(read("a", &got), -1);
    EXPECT_EQ(write("a", "a-again"), 0);
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a-again");
}

// A compaction whose half holds a block that fails to read: the block is
// taken from the other half's copy of the same data when there is one,
// and is otherwise left behind (reported), where it fails to read while
// its copy there is damaged or cannot be read; the write succeeds either
// way, also while the page stays unreadable, and the other blocks keep
// their values.
TEST_F(Blocks, CompactionCarriesWhatItCanRead)
{
    const uint32_t half = 2 * geo.erase;
    const std::string b0(5000, 'b'), b1(5000, 'B'), a0(2100, 'a');
    struct row {
        const char *what;
        bool rewritten;  // b written again in config2: config1 holds other data
        bool unreadable;  // else one bit flipped
        int read_b;
        int read_b_once_readable;  // (b1 when it reads)
        const char *error;
    } rows[] = {
        {"damaged, the same data in the other half", false, false, 0, 0,
         "block 'b' at config2 0x00000858 taken from its copy in config1"},
        {"unreadable, the same data in the other half", false, true, 0, 0,
         "block 'b' at config2 0x00000858 taken from its copy in config1"},
        {"damaged, only copy", true, false, -1, -1,
         "compress_config_area: dropping damaged block 'b'"},
        {"unreadable, only copy", true, true, -1, 0,
         "compress_config_area: block 'b' could not be read; dropping it"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        int n = 0;
        ASSERT_EQ(write("a", a0), 0);
        ASSERT_EQ(write("b", b0), 0);
        fill_half(*this, "c", n);
        ASSERT_EQ(write("c", "moved"), 0);  // into config2: a at 0, b at 0x858 (pages 1 to 3)
        if (r.rewritten) {
            ASSERT_EQ(write("b", b1), 0);
        }
        fill_half(*this, "c", n);
        cal_block_header h;
        uint32_t at = 0;
        int current = -1;
        ASSERT_TRUE(listed("b", 0, &h, &at, &current));
        ASSERT_EQ(current, 1);
        // A page holding nothing but b's data.
        const uint32_t page = half + cal_round_up(at + CAL_HEADER_SIZE, geo.page);
        if (r.unreadable)
            arm("mtd.unreadable=" + std::to_string(page + 1));
        else
            poke(page + 7, std::string(1, char(flash(page + 7, 1)[0] ^ 0x10)) +
                               std::string(1, char(flash(page + 8, 1)[0] ^ 0x01)));
        errors.clear();
        EXPECT_EQ(write("c", "compacted"), 0);  // back into config1
        EXPECT_TRUE(has_error(r.error)) << (errors.empty() ? "" : errors.back());
        std::string got;
        EXPECT_EQ(read("b", &got), r.read_b);
        if (r.read_b == 0) {
            EXPECT_EQ(got, b0);
        }
        expect_reads(*this, {{"a", a0}, {"c", "compacted"}});
        EXPECT_EQ(write("d", "d0"), 0);
        disarm();
        expect_reads(*this, {{"a", a0}, {"c", "compacted"}, {"d", "d0"}});
        EXPECT_EQ(read("b", &got), r.read_b_once_readable);
        if (r.read_b_once_readable == 0) {
            EXPECT_EQ(got, r.rewritten ? b1 : b0);
        }
    }
}

// The first block of a compacted half must count as newer than the first
// block of the half left behind, even when the head's version went more
// than half way round the counter since.
TEST_F(Blocks, CompactedHalfIsChosenAfterTheCounterWentRound)
{
    poke(0, block_bytes("a", "a10", 10));
    poke(geo.page, block_bytes("a", "a100", 100));
    poke(2 * geo.page, block_bytes("a", "a190", 190));
    for (uint32_t i = 3; i < 2 * geo.erase / geo.page; i++)
        poke(i * geo.page, block_bytes("b", "b" + std::to_string(i), uint8_t(i - 3)));
    EXPECT_EQ(write("b", "compacted"), 0);
    int current = -1;
    cal_block_header h;
    ASSERT_TRUE(listed("a", 0, &h, nullptr, &current));
    EXPECT_EQ(current, 1);
    EXPECT_TRUE(cal_version_newer(h.version, 10));
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a190");
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "compacted");
}

// User blocks compact into the user area itself, all with version 0.
TEST_F(Blocks, UserAreaCompaction)
{
    EXPECT_EQ(write("u1", "one", CAL_FLAG_USER), 0);
    for (uint32_t i = 1; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("u2", std::to_string(i), CAL_FLAG_USER), 0);
    EXPECT_EQ(write("u2", "last", CAL_FLAG_USER), 0);
    cal_block_header h;
    uint32_t at;
    ASSERT_TRUE(listed("u1", CAL_FLAG_USER, &h, &at));
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(h.version, 0);
    ASSERT_TRUE(listed("u2", CAL_FLAG_USER, &h, &at));
    EXPECT_EQ(h.version, 0);
    std::string got;
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "last");
}

// An empty block packed into the last 36 bytes of a half is a block like
// any other, also through the next compaction.
TEST_F(Blocks, EmptyBlockAtTheVeryEndOfAHalf)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("h", std::string(2012, 'h')), 0);         // one page
    ASSERT_EQ(write("big", std::string(30648, 'b')), 0);      // the rest of the half
    ASSERT_EQ(write("z", ""), 0);                             // compacts
    cal_block_header h;
    uint32_t at = 0;
    ASSERT_TRUE(listed("z", 0, &h, &at));
    EXPECT_EQ(at, half - 36);
    std::string got = "x";
    EXPECT_EQ(read("z", &got), 0);
    EXPECT_EQ(got, "");
    ASSERT_EQ(write("h", std::string(2012, 'H')), 0);  // compacts back
    got = "x";
    EXPECT_EQ(read("z", &got), 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(read("big", &got), 0);
    EXPECT_EQ(got, std::string(30648, 'b'));
}

// Compacts into config2 with a (5000 bytes, so that config2's second page
// holds only a's data) at its head, then appends newer a and b.
void superseded_copies(Flash &t)
{
    ASSERT_EQ(t.write("a", std::string(5000, 'a')), 0);
    ASSERT_EQ(t.write("b", "b0"), 0);
    for (int i = 0;; i++) {
        cal_context *ctx;
        ASSERT_EQ(cal_init_ro(&ctx), 0);
        int current = ctx->current;
        cal_release(ctx);
        if (current == 1)
            break;
        ASSERT_LT(i, 20);
        ASSERT_EQ(t.write("c", "c" + std::to_string(i)), 0);
    }
    ASSERT_EQ(t.write("a", "a-new"), 0);
    ASSERT_EQ(t.write("b", "b-new"), 0);
}

// Damage to a copy that a newer copy supersedes does not condemn the half:
// the newer copies stay the ones read.
TEST_F(Blocks, DamagedSupersededCopyKeepsTheHalf)
{
    const uint32_t half = 2 * geo.erase;
    struct row {
        const char *what;
        std::function<void(Flash &)> damage;
    } rows[] = {
        {"one bit of its data", [half](Flash &t) { t.poke(half + 100, "`"); }},
        {"its data page unreadable",
         [half, this](Flash &t) { t.arm("mtd.unreadable=" + std::to_string(half + geo.page + 1)); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        superseded_copies(*this);
        r.damage(*this);
        errors.clear();
        std::string got;
        EXPECT_EQ(read("a", &got), 0);
        EXPECT_EQ(got, "a-new");
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b-new");
        EXPECT_FALSE(has_error("damaged block in the first page of config2"));
        EXPECT_FALSE(has_error("error in primary config block; trying to use spare"));
        disarm();
    }
}

// Compacts a0, b0 into config2 (a at 0, b at 0x28 in its first page),
// then appends b1 and b2 (pages 1 and 2).
void compacted_then_appended(Flash &t)
{
    const uint32_t half = 2 * t.geo.erase;
    ASSERT_EQ(t.write("a", "a0"), 0);
    ASSERT_EQ(t.write("b", "b0"), 0);
    for (uint32_t i = 2; i <= half / t.geo.page; i++)
        ASSERT_EQ(t.write("c", "c" + std::to_string(i)), 0);  // the last one compacts
    ASSERT_EQ(t.flash(half + 0x28 + 8, 1), "b");
    ASSERT_EQ(t.write("b", "b1"), 0);
    ASSERT_EQ(t.write("b", "b2"), 0);
}

// A damaged or unreadable header of a superseded copy costs nothing: the
// walk repairs it or resumes behind it, and the half is kept.
TEST_F(Blocks, DamagedSupersededHeaderKeepsTheHalf)
{
    const uint32_t half = 2 * geo.erase;
    const uint32_t page = geo.page;
    struct row {
        const char *what;
        std::function<void(Flash &)> damage;
    } rows[] = {
        {"one bit in the name of b0 in the first page",
         [half](Flash &t) { t.poke(half + 0x28 + 8, "c"); }},
        {"one byte of b1's header CRC", [half, page](Flash &t) { t.poke(half + page + 33, "\x5a"); }},
        {"two bytes of b1's name", [half, page](Flash &t) { t.poke(half + page + 8, "xy"); }},
        {"b1's page unreadable",
         [half, page](Flash &t) { t.arm("mtd.unreadable=" + std::to_string(half + page + 1)); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        compacted_then_appended(*this);
        r.damage(*this);
        errors.clear();
        std::string got;
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b2");
        EXPECT_EQ(read("a", &got), 0);
        EXPECT_EQ(got, "a0");
        EXPECT_FALSE(has_error("error in primary config block; trying to use spare"));
        // The area goes on taking writes.
        EXPECT_EQ(write("b", "b3"), 0);
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b3");
        disarm();
    }
}

// Blocks appended behind a compacted run prove that the compaction
// completed: damage to a listed block in the first page costs that block
// only, also when the spare's scan fails too.
TEST_F(Blocks, BlocksBehindACompactedRunKeepTheHalf)
{
    const uint32_t half = 2 * geo.erase;
    for (int spare_damaged : {0, 1}) {
        SCOPED_TRACE(spare_damaged ? "spare damaged too" : "spare sound");
        prepare(geo);
        ASSERT_EQ(write("a", "a0"), 0);
        ASSERT_EQ(write("b", "b0"), 0);
        for (uint32_t i = 2; i <= half / geo.page; i++)
            ASSERT_EQ(write("c", "c" + std::to_string(i)), 0);  // the last one compacts
        ASSERT_EQ(write("b", "b-latest"), 0);
        poke(half + 36, "\x01");  // one data byte of a
        if (spare_damaged)
            poke(geo.page, block_bytes("u", "x", 0, CAL_HDR_FLAG_USER));
        errors.clear();
        std::string got;
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b-latest");
        EXPECT_EQ(read("c", &got), 0);
        EXPECT_EQ(got, "c" + std::to_string(half / geo.page));
        EXPECT_EQ(write("d", "d0"), 0);
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b-latest");
        EXPECT_EQ(read("d", &got), 0);
    }
}

// One damaged byte in the first header of an area is repaired as any
// other header: the area is not taken for one that holds no blocks (the
// current half traded for the older one, or every block lost).
TEST_F(Blocks, DamagedFirstHeaderIsRepaired)
{
    const uint32_t half = 2 * geo.erase;
    const uint32_t user = 4 * geo.erase;
    struct row {
        const char *what;
        std::function<void(Flash &)> make;
        uint32_t at;  // the damaged byte
        std::map<std::pair<std::string, int>, std::string> blocks;
    } rows[] = {
        {"the current half, beside the older one", compacted_then_appended, half,
         {{{"a", 0}, "a0"}, {{"b", 0}, "b2"}}},
        {"the current half's first version", compacted_then_appended, half + 5,
         {{{"a", 0}, "a0"}, {{"b", 0}, "b2"}}},
        {"the only half",
         [](Flash &t) {
             ASSERT_EQ(t.write("a", "a0"), 0);
             ASSERT_EQ(t.write("b", "b0"), 0);
         },
         0, {{{"a", 0}, "a0"}, {{"b", 0}, "b0"}}},
        {"the user area",
         [](Flash &t) {
             ASSERT_EQ(t.write("u1", "u1-v0", CAL_FLAG_USER), 0);
             ASSERT_EQ(t.write("u2", "u2-v0", CAL_FLAG_USER), 0);
         },
         user, {{{"u1", CAL_FLAG_USER}, "u1-v0"}, {{"u2", CAL_FLAG_USER}, "u2-v0"}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        r.make(*this);
        const std::string was = flash(r.at, 1);
        poke(r.at, std::string(1, char(was[0] ^ 1)));
        auto blocks = r.blocks;
        for (int round = 0; round < 2; round++) {
            for (const auto &b : blocks) {
                std::string got;
                EXPECT_EQ(read(b.first.first, &got, b.first.second), 0) << b.first.first;
                EXPECT_EQ(got, b.second) << b.first.first;
            }
            // The area goes on taking writes.
            const int flags = blocks.begin()->first.second;
            ASSERT_EQ(write("n", "n" + std::to_string(round), flags), 0);
            blocks[{"n", flags}] = "n" + std::to_string(round);
        }
    }
}

// The same in the user area, which has no spare: one damaged byte in a
// superseded user header leaves every user block at its newest value.
TEST_F(Blocks, DamagedSupersededUserHeaderKeepsTheUserArea)
{
    const uint32_t user = 4 * geo.erase;
    ASSERT_EQ(write("u1", "u1-v0", CAL_FLAG_USER), 0);
    ASSERT_EQ(write("u2", "u2-v0", CAL_FLAG_USER), 0);
    ASSERT_EQ(write("u2", "u2-v1", CAL_FLAG_USER), 0);
    ASSERT_EQ(write("u1", "u1-v1", CAL_FLAG_USER), 0);
    ASSERT_EQ(flash(user + geo.page + 8, 2), "u2");
    poke(user + geo.page + 9, "3");
    std::string got;
    EXPECT_EQ(read("u1", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u1-v1");
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-v1");
    ASSERT_EQ(write("u3", "u3-v0", CAL_FLAG_USER), 0);
    EXPECT_EQ(read("u1", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u1-v1");
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-v1");
}

// A user data page that stays unreadable through the reads of a user
// compaction: the block is left out (reported), so that user writes go
// on; the page reads as unreadable until the erase, which is that very
// compaction's.
TEST_F(Blocks, UnreadableUserDataIsLeftOutOfTheUserCompaction)
{
    const uint32_t user = 4 * geo.erase;
    ASSERT_EQ(write("u1", std::string(3000, '1'), CAL_FLAG_USER), 0);  // pages 0 and 1
    for (uint32_t i = 2; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("u2", "u2-" + std::to_string(i), CAL_FLAG_USER), 0);
    arm("mtd.unreadable=" + std::to_string(user + geo.page + 1));
    errors.clear();
    EXPECT_EQ(write("u2", "u2-new", CAL_FLAG_USER), 0);  // compacts without u1
    EXPECT_TRUE(has_error("user block 'u1' could not be read; leaving it out"));
    disarm();
    std::string got;
    EXPECT_EQ(read("u1", &got, CAL_FLAG_USER), -2);
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-new");
    EXPECT_EQ(write("u1", "u1-again", CAL_FLAG_USER), 0);
    EXPECT_EQ(read("u1", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u1-again");
}

// A user block whose data cannot be read is no damaged block: the user
// area does not count as full for it, and user writes go on appending
// (behind the blocks written after it; behind the last write, which may
// have been cut short, nothing is appended).
TEST_F(Blocks, UnreadableUserDataLeavesTheUserAreaWritable)
{
    const uint32_t user = 4 * geo.erase;
    ASSERT_EQ(write("u1", std::string(3000, '1'), CAL_FLAG_USER), 0);  // pages 0 and 1
    ASSERT_EQ(write("u0", "u0-v0", CAL_FLAG_USER), 0);
    arm("mtd.unreadable=" + std::to_string(user + geo.page + 1));
    std::string got;
    EXPECT_EQ(read("u1", &got, CAL_FLAG_USER), -1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(write("u2", "u2-" + std::to_string(i), CAL_FLAG_USER), 0) << i;
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-2");
    disarm();
    EXPECT_EQ(read("u1", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, std::string(3000, '1'));
}

// An unreadable first page of the user area costs the blocks it holds,
// not every later user write: the walk goes on behind it, and the next
// user write compacts the area (which erases the page).
TEST_F(Blocks, UnreadableFirstUserPageLeavesTheUserAreaWritable)
{
    const uint32_t user = 4 * geo.erase;
    ASSERT_EQ(write("u1", "u1-v0", CAL_FLAG_USER), 0);  // page 0
    ASSERT_EQ(write("u2", "u2-v0", CAL_FLAG_USER), 0);  // page 1
    arm("mtd.unreadable=" + std::to_string(user + 1));
    std::string got;
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-v0");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(write("u3", "u3-v" + std::to_string(i), CAL_FLAG_USER), 0) << i;
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-v0");
    disarm();
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-v0");
    EXPECT_EQ(read("u3", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u3-v2");
}

// A last write whose data cannot be read may be one cut short, or one
// acknowledged: nothing is appended behind it (its damage, once it reads,
// would hide the block's earlier version), and the compaction of the next
// write leaves it behind. Its earlier copy would roll an acknowledged
// write back: the block fails to read while the page cannot be read, and
// once it reads, the left-behind half tells its value (the acknowledged
// write, or the earlier value when the write was cut).
TEST_F(Blocks, UnreadableLastWriteIsDroppedNeverRolledBack)
{
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "the last write was cut" : "the last write was acknowledged");
        prepare(geo);
        ASSERT_EQ(write("a", "a0"), 0);
        reboot();
        if (cut) {
            arm("mtd.powercut=2");  // the second page of a's new version
            arm("mtd.powercut.bytes=100");
        }
        EXPECT_EQ(write("a", std::string(3000, 'a')), cut ? -1 : 0);
        disarm();
        reboot();
        arm("mtd.unreadable=" + std::to_string(2 * geo.page + 1));
        errors.clear();
        EXPECT_EQ(write("b", "b0"), 0);  // compacts without a
        EXPECT_TRUE(has_error("compress_config_area: block 'a' could not be read; dropping it"));
        std::string got;
        EXPECT_EQ(read("a", &got), -1);
        disarm();
        EXPECT_EQ(read("a", &got), 0);
        EXPECT_EQ(got, cut ? "a0" : std::string(3000, 'a'));
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b0");
    }
}

// The last block of a half whose data cannot be read may be a write cut
// short: nothing is appended behind it, and the next write compacts. With
// no earlier copy of it in the half, the compaction leaves it behind (it
// fails to read until the page does, in the half left behind): a page
// that stays unreadable may cost the blocks it holds, never the writes
// that follow.
TEST_F(Blocks, UnreadableLastBlockOfAHalfIsDroppedByTheCompaction)
{
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("big", std::string(3000, 'b')), 0);  // pages 1 and 2
    arm("mtd.unreadable=" + std::to_string(2 * geo.page + 1));
    std::string got;
    EXPECT_EQ(read("big", &got), -1);
    errors.clear();
    EXPECT_EQ(write("c", "c0"), 0);
    EXPECT_TRUE(has_error("compress_config_area: block 'big' could not be read; dropping it"));
    expect_reads(*this, {{"a", "a0"}, {"c", "c0"}});
    EXPECT_EQ(read("big", &got), -1);
    disarm();
    expect_reads(*this, {{"a", "a0"}, {"c", "c0"}, {"big", std::string(3000, 'b')}});
    EXPECT_EQ(write("d", "d0"), 0);
    expect_reads(*this, {{"a", "a0"}, {"c", "c0"}, {"d", "d0"}, {"big", std::string(3000, 'b')}});
}

// A header position that cannot be read, in a page that cannot: a block
// appended behind that page would be lost once it reads again (the walk
// ends at its erased start), so the half is compacted instead.
TEST_F(Blocks, NoAppendBehindAnUnreadablePage)
{
    ASSERT_EQ(write("a", std::string(2000, 'a')), 0);  // its successor's header crosses into page 1
    arm("mtd.unreadable=" + std::to_string(geo.page + 1));
    ASSERT_EQ(write("b", "b0"), 0);
    disarm();
    std::string got;
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, std::string(2000, 'a'));
    // The free space's first page unreadable: the next write is no
    // append behind it either.
    const int current = [] {
        cal_context *ctx;
        if (cal_init_ro(&ctx) != 0)
            return -1;
        int c = ctx->current;
        cal_release(ctx);
        return c;
    }();
    ASSERT_GE(current, 0);
    const uint32_t half = uint32_t(current) * 2 * geo.erase;
    uint32_t at = 0;
    cal_block_header h;
    ASSERT_TRUE(listed("b", 0, &h, &at));
    const uint32_t free_page = half + cal_round_up(at + CAL_HEADER_SIZE + 2, geo.page);
    arm("mtd.unreadable=" + std::to_string(free_page + 1));
    ASSERT_EQ(write("c", "c0"), 0);
    disarm();
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c0");
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
}

// An unreadable header whose block's data reach a readable later page:
// the free space behind that page is where the walk gets once the header
// reads again, so the write appends there instead of compacting the half
// without the block.
TEST_F(Blocks, AppendBehindTheDataOfAnUnreadableHeader)
{
    ASSERT_EQ(write("a", "a0"), 0);                       // page 0
    ASSERT_EQ(write("big", std::string(5000, 'b')), 0);  // pages 1 to 3
    arm("mtd.unreadable=" + std::to_string(geo.page + 1));
    ASSERT_EQ(write("c", "c0"), 0);
    std::string got;
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c0");
    disarm();
    EXPECT_EQ(read("big", &got), 0);
    EXPECT_EQ(got, std::string(5000, 'b'));
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c0");
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a0");
}

// A header of the first page that reaches into an unreadable second page,
// its bytes in the first page written, is no end of the compacted run in
// the first page: the half is kept, not traded for the older one.
TEST_F(Blocks, HeaderReachingIntoAnUnreadablePageKeepsTheHalf)
{
    const uint32_t half = 2 * geo.erase;
    for (uint32_t i = 0; i + 1 < half / geo.page; i++) {
        ASSERT_EQ(write("a", std::string(1984, char('a' + i))), 0);  // 2020 bytes in a run
        if (i == 0) {
            ASSERT_EQ(write("b", "b0"), 0);
        }
    }
    ASSERT_EQ(write("a", std::string(1984, 'z')), 0);  // compacts: a at 0, b at 2020
    cal_block_header h;
    uint32_t at = 0;
    int current = -1;
    ASSERT_TRUE(listed("b", 0, &h, &at, &current));
    ASSERT_EQ(current, 1);
    ASSERT_EQ(at, 2020u);
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, std::string(1984, 'z'));
    disarm();
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
}

// A listed copy damaged in the first page, with no sound block behind it
// there, still condemns the half: the first page is the one a compaction
// writes last, and a program of it cut short leaves its end unwritten.
// Damage before a sound block of that page is no such cut: it costs the
// damaged block only (falling back rolled the compacting write back).
TEST_F(Blocks, DamagedListedCopyInTheFirstPage)
{
    const uint32_t half = 2 * geo.erase;
    const uint32_t last = half / geo.page;
    struct row {
        const char *what;
        std::function<std::string(Flash &)> make;  // the damaged block
        bool condemns;
        std::map<std::string, std::string> intact;  // what the half read before
    } rows[] = {
        {"the last block of a short run",
         [half](Flash &t) {
             EXPECT_EQ(t.write("a", "a0"), 0);
             EXPECT_EQ(t.write("b", "b0"), 0);
             for (uint32_t i = 2; i <= half / t.geo.page; i++)
                 EXPECT_EQ(t.write("c", "c" + std::to_string(i)), 0);  // the last one compacts
             return std::string("c");
         },
         true,
         {{"a", "a0"}, {"b", "b0"}}},
        {"a block of a short run before the last",
         [half](Flash &t) {
             EXPECT_EQ(t.write("a", "a0"), 0);
             EXPECT_EQ(t.write("b", "b0"), 0);
             for (uint32_t i = 2; i <= half / t.geo.page; i++)
                 EXPECT_EQ(t.write("c", "c" + std::to_string(i)), 0);
             return std::string("b");
         },
         false,
         {{"a", "a0"}, {"c", "c" + std::to_string(last)}}},
        {"the first block of a run over several pages",
         [half](Flash &t) {
             EXPECT_EQ(t.write("a", std::string(1500, 'a')), 0);
             EXPECT_EQ(t.write("b", std::string(1500, 'b')), 0);
             for (uint32_t i = 2; i <= half / t.geo.page; i++)
                 EXPECT_EQ(t.write("c", std::string(1500, char('0' + i % 10))), 0);
             return std::string("a");
         },
         false,
         {{"b", std::string(1500, 'b')}, {"c", std::string(1500, char('0' + last % 10))}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        const std::string damaged = r.make(*this);
        cal_block_header h;
        uint32_t at = 0;
        int current = -1;
        // The damaged block's newest copy is the run's (its seal wiped).
        ASSERT_TRUE(listed(damaged, 0, &h, &at, &current));
        if (at >= geo.page) {
            ASSERT_NO_FATAL_FAILURE(wipe_seal(*this, damaged));
            ASSERT_TRUE(listed(damaged, 0, &h, &at, &current));
        }
        ASSERT_EQ(current, 1);
        ASSERT_LT(at + 36, geo.page);
        poke(half + at + 36, std::string(1, char(flash(half + at + 36, 1)[0] ^ 0x10)) +
                                 std::string(1, char(flash(half + at + 37, 1)[0] ^ 0x04)));
        errors.clear();
        expect_reads(*this, r.intact);
        EXPECT_EQ(has_error("damaged block in the first page of config2"), r.condemns);
        // The older half's copy, as after a cut compaction; or, for a
        // block left damaged, the data of its copy there (the same data).
        std::string got;
        EXPECT_EQ(read(damaged, &got), 0);
        EXPECT_EQ(write("d", "d0"), 0);
        expect_reads(*this, r.intact);
    }
}

// Damage in the data of the first page's last block, which a compaction
// cut short in that page would leave too, when the other half holds a copy
// of the same data: the block reads those data and the half is kept (it
// was condemned, and the compacting write read its earlier value), whether
// the damage lies in the first page or behind it, and whichever way the
// bit went.
TEST_F(Blocks, DamagedLastBlockOfTheFirstPageWithACopyKeepsTheHalf)
{
    const uint32_t half = 2 * geo.erase;
    const std::string a(1500, 'a'), c(1500, 'c'), b_new(1500, 'B');
    struct row {
        const char *what;
        uint32_t at;  // in c's data
        unsigned char bit;
    } rows[] = {
        {"in the first page, a bit set", 10, 0x80},
        {"in the first page, a bit cleared", 400, 0x02},
        {"behind the first page", geo.page - 1536 - 36 + 100, 0x10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        int n = 0;
        ASSERT_EQ(write("a", a), 0);
        ASSERT_EQ(write("b", std::string(1500, 'b')), 0);
        ASSERT_EQ(write("c", c), 0);
        fill_half(*this, "d", n);
        const std::string d = "d" + std::to_string(n - 1);
        ASSERT_EQ(write("b", b_new), 0);  // compacts: a at 0, c at 1536 (into page 1), d, b
        cal_block_header h;
        uint32_t at = 0;
        int current = -1;
        ASSERT_TRUE(listed("c", 0, &h, &at, &current));
        ASSERT_EQ(current, 1);
        ASSERT_EQ(at, 1536u);
        const uint32_t off = half + at + CAL_HEADER_SIZE + r.at;
        const char was = flash(off, 1)[0];
        ASSERT_EQ(was, 'c');
        poke(off, std::string(1, char(was ^ r.bit)) + std::string(1, char('c' ^ 0x01)));
        errors.clear();
        expect_reads(*this, {{"a", a}, {"b", b_new}, {"c", c}, {"d", d}});
        EXPECT_FALSE(has_error("damaged block in the first page of config2"));
        EXPECT_TRUE(has_error("block 'c' at config2 0x00000600 taken from its copy in config1"));
        EXPECT_EQ(write("e", "e0"), 0);
        expect_reads(*this, {{"a", a}, {"b", b_new}, {"c", c}, {"d", d}, {"e", "e0"}});
    }
}

// Damage in the first page's block whose copy in the other half has the
// same header fields (the compaction carried it unchanged) keeps the half
// also when that copy's data cannot be read: the block fails to read
// until they read again, and no other block (here one added by the
// compaction, on a flash with and without write-once blocks in the
// halves) reads older or missing. Which half is taken does not turn on
// whether a page of the other half reads.
TEST_F(Blocks, DamagedFirstBlockWithAnUnreadableCopyKeepsTheHalf)
{
    const uint32_t half = 2 * geo.erase;
    const std::string a(3000, 'a');
    const int kinds[] = {0, CAL_FLAG_WRITE_ONCE};
    for (int flags : kinds) {
        SCOPED_TRACE(flags);
        prepare(geo);
        int n = 0;
        ASSERT_EQ(write("a", a), 0);  // config1 0, its data into page 1
        fill_half(*this, "c", n);
        const std::string c = "c" + std::to_string(n - 1);
        ASSERT_EQ(write("n", "n0", flags), 0);  // compacts: a at config2 0, c, n
        ASSERT_NO_FATAL_FAILURE(wipe_seal(*this, "a"));  // a's newest copy: the run's
        cal_block_header h;
        uint32_t at = 0;
        int current = -1;
        ASSERT_TRUE(listed("a", 0, &h, &at, &current));
        ASSERT_EQ(current, 1);
        ASSERT_EQ(at, 0u);
        poke(half + 100, std::string(1, char(flash(half + 100, 1)[0] ^ 0x10)) +
                             std::string(1, char(flash(half + 101, 1)[0] ^ 0x10)));
        arm("mtd.unreadable=" + std::to_string(geo.page + 1));  // config1's copy of a
        errors.clear();
        std::string got;
        EXPECT_EQ(read("n", &got, flags), 0);
        EXPECT_EQ(got, "n0");
        EXPECT_FALSE(has_error("damaged block in the first page of config2"));
        EXPECT_EQ(read("a", &got), -1);
        expect_reads(*this, {{"c", c}});
        EXPECT_EQ(write("d", "d0"), 0);
        disarm();
        expect_reads(*this, {{"a", a}, {"c", c}, {"d", "d0"}});
        EXPECT_EQ(read("n", &got, flags), 0);
        EXPECT_EQ(got, "n0");
    }
}

// A compaction cut after its first page, before the copy that shows a
// short run complete: the next write, which found every block of the other
// half in the run, appends behind it in the second page. That block, named
// like one of the run, is no block of the run (a run holds each block
// once): it shows the run complete, also once a header of the other half
// cannot be read, so that the acknowledged write never reads older.
TEST_F(Blocks, AppendBehindAShortRunWithoutItsCopyKeepsTheHalf)
{
    int n = 0;
    ASSERT_EQ(write("a", "a0"), 0);
    fill_half(*this, "c", n);
    const std::string c = "c" + std::to_string(n - 1);
    reboot();
    arm("mtd.powercut=3");  // two erases, then the first page (half of it done)
    EXPECT_EQ(write("n", "n0"), -1);
    disarm();
    reboot();
    ASSERT_EQ(write("n", "n1"), 0);
    cal_block_header h;
    uint32_t at = 0;
    int current = -1;
    ASSERT_TRUE(listed("n", 0, &h, &at, &current));
    ASSERT_EQ(current, 1);
    ASSERT_EQ(at, geo.page);
    arm("mtd.unreadable=" + std::to_string(geo.page + 1));  // a header of config1
    errors.clear();
    expect_reads(*this, {{"a", "a0"}, {"c", c}, {"n", "n1"}});
    EXPECT_FALSE(has_error("config2 lacks blocks of config1"));
    disarm();
    expect_reads(*this, {{"a", "a0"}, {"c", c}, {"n", "n1"}});
}

// A compaction cut in its first page whose run ends at a page boundary,
// its first block reaching into the second page, which cannot be read:
// the damage is not seen, and a write appended right behind the run would
// look like a block of it, lost with the half once the page reads again.
// The write compacts instead (the torn block, which cannot be read, is
// left out), and reads back once the page does.
TEST_F(Blocks, WriteBesideAnUnprovenRunWithAnUnreadableFirstBlockCompacts)
{
    const uint32_t half = 2 * geo.erase;
    int n = 0;
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("b", std::string(3932, 'b')), 0);
    fill_half(*this, "c", n);
    const std::string c = "c" + std::to_string(n - 1);
    ASSERT_EQ(c.size(), 3u);  // the run: a 2136, b 3968 and c 40 bytes, three pages
    reboot();
    arm("mtd.powercut=5");  // two erases, pages 1 and 2, then half of page 0
    EXPECT_EQ(write("a", std::string(2100, 'A')), -1);
    disarm();
    reboot();
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));
    EXPECT_EQ(write("n", "n0"), 0);
    disarm();
    expect_reads(*this, {{"b", std::string(3932, 'b')}, {"c", c}, {"n", "n0"}});
}

// An OTP mode that cannot be switched off again fails the access and stops
// the context's flash access: nothing is written from a misread area.
TEST_F(Blocks, FailedOtpSwitchOffStopsTheContext)
{
    geometry g;
    g.otp = g.erase;
    prepare(g);
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("b", "b0"), 0);
    ASSERT_EQ(write("w", "once", CAL_FLAG_WRITE_ONCE), 0);
    const std::string image = flash(0, g.blocks * g.erase);
    reboot();
    arm("mtd.otpselect.off.nth=2");  // after the probe: the write-once area's header
    EXPECT_EQ(write("c", "c0"), -1);
    EXPECT_TRUE(has_error("flash access stopped: OTP mode could not be switched off"));
    disarm();
    reboot();
    EXPECT_EQ(flash(0, g.blocks * g.erase), image);
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a0");
    EXPECT_EQ(read("w", &got), 0);
    EXPECT_EQ(got, "once");
    // Reads of such a context fail too, rather than finding nothing.
    reboot();
    arm("mtd.otpselect.off.nth=2");
    EXPECT_EQ(read("a", &got), -1);
}

// A failed OTP probe is no flash without OTP region: the write-once
// write fails and nothing lands in the halves.
TEST_F(Blocks, FailedOtpProbeFailsTheWriteOnceWrite)
{
    geometry g;
    g.otp = g.erase;
    prepare(g);
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("b", "b0"), 0);
    const std::string image = flash(0, g.blocks * g.erase);
    reboot();
    arm("mtd.otpselect.on.nth=1");
    EXPECT_EQ(write("w", "once", CAL_FLAG_WRITE_ONCE), -1);
    disarm();
    reboot();
    EXPECT_EQ(flash(0, g.blocks * g.erase), image);
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a0");
    ASSERT_EQ(write("w", "once", CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(read("w", &got), 0);
    EXPECT_EQ(got, "once");
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    // A read of a write-once block with the probe failing is no "missing".
    reboot();
    arm("mtd.otpselect.on.nth=1");
    EXPECT_EQ(read("w", &got, CAL_FLAG_WRITE_ONCE), -1);
    disarm();
}

// Bytes that are not erased where a block would be appended are never
// written over: the area is compacted instead.
TEST_F(Blocks, StaleBytesInTheFreeSpaceAreNotWrittenOver)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("a", "a0"), 0);
    // Stale zeros where the next block's successor header would lie, and
    // more stale bytes further on.
    poke(geo.page + 48, std::string(16, '\0'));
    poke(half - geo.page, std::string(16, '\0'));
    ASSERT_EQ(write("b", std::string(12, 'b')), 0);
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a0");
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, std::string(12, 'b'));
    ASSERT_EQ(write("c", "c0"), 0);
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c0");
}

// Stale bytes right behind where an appended block would end (a block
// header left there) would join the area at the next set-up and condemn
// the half: the area is compacted instead.
TEST_F(Blocks, StaleHeaderBehindTheFreeSpaceIsNotJoined)
{
    ASSERT_EQ(write("a", "a0"), 0);
    poke(2 * geo.page, block_bytes("u", "stale", 0, CAL_HDR_FLAG_USER));
    ASSERT_EQ(write("b", "b0"), 0);
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a0");
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    EXPECT_FALSE(has_error("user block 'u' found in non-user area"));
}

// The index of the current half, or -1.
int current_half()
{
    cal_context *ctx;
    if (cal_init_ro(&ctx) != 0)
        return -1;
    const int current = ctx->current;
    cal_release(ctx);
    return current;
}

// Writes the block (each time another value of that length) until a write
// compacts the current half into the other one; that write's value, and
// in *before the value written before it.
std::string write_until_compacted(Flash &t, size_t length, const std::string &name = "c",
                                  std::string *before = nullptr)
{
    const int half = current_half();
    std::string last;
    for (int i = 0; i < 64; i++) {
        std::string v = name + std::to_string(i) + "-" + std::to_string(half);
        v.resize(length, name[0]);
        EXPECT_EQ(t.write(name, v), 0);
        if (current_half() != half)
            return v;
        if (before)
            *before = v;
    }
    ADD_FAILURE() << "no compaction";
    return "";
}

// Every block of the table reads as given.
void expect_reads(Flash &t, const std::map<std::string, std::string> &blocks)
{
    for (const auto &b : blocks) {
        std::string got;
        EXPECT_EQ(t.read(b.first, &got), 0) << b.first;
        EXPECT_EQ(got, b.second) << b.first;
    }
}

// A half whose first page cannot be read, beside a valid half, that holds
// later writes than the other half in what can still be read: it stays
// the current half, a block whose copy there lay only in the unread page
// reads from the other half's latest copy (which holds the same data), and
// a write compacts into the other half, so that it reads back once the
// page reads again.
TEST_F(Blocks, UnreadableNewerHalfStaysCurrent)
{
    const uint32_t half = 2 * geo.erase;
    struct row {
        const char *what;
        std::function<std::map<std::string, std::string>(Flash &)> make;
    } rows[] = {
        // config2: a (three pages) and b0 compacted, then a-new and b-new:
        // a later copy of its first block.
        {"a later copy of the first block",
         [](Flash &t) {
             superseded_copies(t);
             return std::map<std::string, std::string>{{"a", "a-new"}, {"b", "b-new"}};
         }},
        // config2: a, d, b0, c compacted (the run leaves the first page,
        // d lying in it alone), then b1: a block config1's run holds
        // otherwise.
        {"a block its run holds otherwise",
         [](Flash &t) {
             const std::string d(2500, 'd');
             EXPECT_EQ(t.write("a", "a0"), 0);
             EXPECT_EQ(t.write("d", d), 0);
             EXPECT_EQ(t.write("b", "b0"), 0);
             write_until_compacted(t, 10);
             write_until_compacted(t, 10);
             const std::string c = write_until_compacted(t, 10);
             EXPECT_EQ(t.write("b", "b1"), 0);
             return std::map<std::string, std::string>{
                 {"a", "a0"}, {"b", "b1"}, {"c", c}, {"d", d}};
         }},
        // The same with the compaction made by a write of a, the first
        // block: config2's first version is two past config1's latest a.
        // Its copy there lay on the unread page; the seal behind the run
        // holds it too.
        {"its first block the write that did not fit",
         [](Flash &t) {
             const std::string d(2500, 'd');
             EXPECT_EQ(t.write("a", "a0"), 0);
             EXPECT_EQ(t.write("d", d), 0);
             EXPECT_EQ(t.write("b", "b0"), 0);
             write_until_compacted(t, 10);
             const std::string c = write_until_compacted(t, 10);
             const std::string a = write_until_compacted(t, 10, "a");
             EXPECT_EQ(t.write("b", "b1"), 0);
             return std::map<std::string, std::string>{
                 {"a", a}, {"b", "b1"}, {"c", c}, {"d", d}};
         }},
        // The same with c written again: the last block of config1's run,
        // which config2 had room for.
        {"the last block of the other run, written again",
         [](Flash &t) {
             const std::string d(2500, 'd');
             EXPECT_EQ(t.write("a", "a0"), 0);
             EXPECT_EQ(t.write("d", d), 0);
             EXPECT_EQ(t.write("b", "b0"), 0);
             write_until_compacted(t, 10);
             write_until_compacted(t, 10);
             write_until_compacted(t, 10);
             EXPECT_EQ(t.write("c", "c-new"), 0);
             return std::map<std::string, std::string>{
                 {"a", "a0"}, {"b", "b0"}, {"c", "c-new"}, {"d", d}};
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        std::map<std::string, std::string> blocks = r.make(*this);
        ASSERT_EQ(current_half(), 1);
        arm("mtd.unreadable=" + std::to_string(half + 1));
        expect_reads(*this, blocks);
        EXPECT_TRUE(has_error("config2 could not be read; it is the newer half"));
        EXPECT_EQ(write("e", "while unreadable"), 0);
        blocks["e"] = "while unreadable";
        EXPECT_EQ(current_half(), 0);
        expect_reads(*this, blocks);
        disarm();
        reboot();
        expect_reads(*this, blocks);
        EXPECT_EQ(write("a", "later"), 0);
        blocks["a"] = "later";
        expect_reads(*this, blocks);
    }
}

// A half whose first page cannot be read, older than the valid half
// beside it, whatever the other half received since: the next write
// compacts into it, and its erase makes the page readable again.
TEST_F(Blocks, UnreadableOlderHalfIsCompactedInto)
{
    for (bool first_block_again : {false, true}) {
        SCOPED_TRACE(first_block_again ? "a copy of its first block behind it" : "no copy");
        prepare(geo);
        ASSERT_EQ(write("a", "a0"), 0);
        ASSERT_EQ(write("b", "b0"), 0);
        std::map<std::string, std::string> blocks{{"a", "a0"}, {"b", "b0"}};
        if (first_block_again) {
            ASSERT_EQ(write("a", "a1"), 0);
            blocks["a"] = "a1";
        }
        // Blocks of eight pages: config1 is compacted into config2 with
        // its free space starting below the current half's.
        blocks["c"] = write_until_compacted(*this, 16000);
        ASSERT_EQ(current_half(), 1);
        blocks["e"] = std::string(8000, 'e');
        ASSERT_EQ(write("e", blocks["e"]), 0);
        arm("mtd.unreadable=1");  // config1's first page
        expect_reads(*this, blocks);
        EXPECT_EQ(write("b", "while unreadable"), 0);
        blocks["b"] = "while unreadable";
        EXPECT_TRUE(has_error("config1 could not be read; it is the older half"));
        EXPECT_EQ(current_half(), 0);
        expect_reads(*this, blocks);
        disarm();
        reboot();
        expect_reads(*this, blocks);
    }
}

// config1 filled (a over pages 0 and 1, b in page 2, then c up to the
// half's last page but one), a write of c that does not fit and so
// compacts a, b and c into config2 (pages 1 and 2, then the first page,
// written last) with the power cut cut_bytes into that first page, and a
// write-once block w in config1's last page. c's last value in *c.
void cut_compaction_beside_a_write_once_block(Flash &t, const std::string &cut_bytes, std::string *c)
{
    const uint32_t half = 2 * t.geo.erase;
    ASSERT_EQ(t.write("a", std::string(2100, 'a')), 0);
    ASSERT_EQ(t.write("b", "b0"), 0);
    for (uint32_t i = 3; i < half / t.geo.page - 1; i++)
        ASSERT_EQ(t.write("c", *c = "c" + std::to_string(i)), 0);
    t.reboot();
    t.arm("mtd.powercut=5");
    t.arm("mtd.powercut.bytes=" + cut_bytes);
    EXPECT_EQ(t.write("c", std::string(3000, 'c')), -1);
    t.disarm();
    t.reboot();
    ASSERT_EQ(t.write("w", "w0", CAL_FLAG_WRITE_ONCE), 0);
}

// Fills config1 from the given page on with one-page writes of "c" and
// cuts the compaction of the next write of "c" in the first page of its
// short run (two erases, then that page) after cut_bytes bytes; the device
// then starts again.
void cut_short_run_in_its_first_page(Flash &t, uint32_t from_page, const std::string &cut_bytes)
{
    for (uint32_t i = from_page; i < 2 * t.geo.erase / t.geo.page; i++)
        ASSERT_EQ(t.write("c", "c" + std::to_string(i)), 0);
    t.reboot();
    t.arm("mtd.powercut=3");
    t.arm("mtd.powercut.bytes=" + cut_bytes);
    EXPECT_EQ(t.write("c", "c-new"), -1);
    t.disarm();
    t.reboot();
}

// A compaction cut before its first page was written, beside the half it
// was to replace, which took a write-once block since: once that page
// cannot be read, the run behind it (which a finished compaction would end
// with the write-once block) shows the cut half the older one.
TEST_F(Blocks, UnreadableCutCompactionIsTheOlderHalf)
{
    const uint32_t half = 2 * geo.erase;
    std::string c;
    // Cut as the compaction's first page starts.
    ASSERT_NO_FATAL_FAILURE(cut_compaction_beside_a_write_once_block(*this, "1", &c));
    std::map<std::string, std::string> blocks{
        {"a", std::string(2100, 'a')}, {"b", "b0"}, {"c", c}, {"w", "w0"}};
    arm("mtd.unreadable=" + std::to_string(half + 1));
    expect_reads(*this, blocks);
    EXPECT_TRUE(has_error("config2 could not be read; it is the older half"));
    EXPECT_EQ(write("d", "d0"), 0);
    blocks["d"] = "d0";
    expect_reads(*this, blocks);
    disarm();
    reboot();
    expect_reads(*this, blocks);
}

// A half holding one short write, which nothing proves complete, beside a
// half whose first page cannot be read and that holds nothing else: the
// short write is kept.
TEST_F(Blocks, ShortRunBesideAnUnreadableEmptyHalf)
{
    ASSERT_EQ(write("a", "a0"), 0);
    arm("mtd.unreadable=" + std::to_string(2 * geo.erase + 1));  // config2's first page
    expect_reads(*this, {{"a", "a0"}});
    EXPECT_EQ(write("b", "b0"), 0);
    expect_reads(*this, {{"a", "a0"}, {"b", "b0"}});
    disarm();
    reboot();
    expect_reads(*this, {{"a", "a0"}, {"b", "b0"}});
}

// A write cut short in the only half, its first page unreadable: the next
// write goes behind the pages that hold data, which may lie inside the
// torn block's room (once the page reads again, the write is found
// there); behind a page whose program was cut with only its end written,
// where the walk would end, it does not go: the half is compacted into the
// other one instead (costing the block whose header could not be read).
TEST_F(Blocks, WriteBehindATornWriteWithAnUnreadableHeader)
{
    struct row {
        const char *what;
        std::function<void(Flash &)> tear;
        const char *torn;
        std::map<std::string, std::string> kept;
    } rows[] = {
        {"a torn block over three pages, its second one cut",
         [](Flash &t) {
             t.arm("mtd.powercut=4");  // two erases, the first page, then the second
             t.arm("mtd.powercut.bytes=100");
             EXPECT_EQ(t.write("a", std::string(5000, 'a')), -1);
         },
         "a",
         {}},
        {"a page with only its end written",
         [](Flash &t) {
             EXPECT_EQ(t.write("a", std::string(3000, 'a')), 0);  // pages 0 and 1
             t.reboot();
             t.arm("mtd.powercut=1");
             t.arm("mtd.powercut.last=1");
             t.arm("mtd.powercut.bytes=1000");
             EXPECT_EQ(t.write("b", std::string(2012, 'b')), -1);  // page 2, filled
         },
         "b",
         {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        r.tear(*this);
        disarm();
        reboot();
        arm("mtd.unreadable=1");
        EXPECT_EQ(write("c", "c0"), 0);
        expect_reads(*this, {{"c", "c0"}});
        disarm();
        reboot();
        std::map<std::string, std::string> blocks = r.kept;
        blocks["c"] = "c0";
        expect_reads(*this, blocks);
        std::string got;
        EXPECT_EQ(read(r.torn, &got), -2);
    }
}

// An unreadable first page of the only half that holds blocks costs the
// blocks of that page, not the others nor every later write.
TEST_F(Blocks, UnreadableFirstPageOfTheOnlyHalfKeepsTheRest)
{
    ASSERT_EQ(write("a", "a0"), 0);  // config1 page 0
    ASSERT_EQ(write("b", "b0"), 0);  // config1 page 1
    arm("mtd.unreadable=1");
    std::string got;
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(write("c", "c" + std::to_string(i)), 0) << i;
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    disarm();
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c2");
}

// The only half, its first page unreadable, compacted into the other one:
// it is erased then, so that its first block, of a version the new half's
// does not surpass, is not taken for the newer once the page reads again.
TEST_F(Blocks, UnreadableOnlyHalfIsErasedOnceCompacted)
{
    poke(0, block_bytes("a", "a0", 100));  // config1 page 0
    ASSERT_EQ(write("b", "b0"), 0);         // page 1
    arm("mtd.unreadable=1");
    std::string c;
    for (int i = 0; current_half() == 0; i++) {
        ASSERT_LT(i, 20);
        ASSERT_EQ(write("c", c = "c" + std::to_string(i)), 0);
    }
    disarm();
    reboot();
    expect_reads(*this, {{"b", "b0"}, {"c", c}});
}

// The only half, its first page unreadable, compacted into a short run
// and the power cut at each operation of that write, an erase keeping the
// first page of its erase block (the rest erased), the page reading again
// after: the new run shows itself complete (the copy behind it is written
// before the half compacted from is erased), so that half, its end wiped
// by a cut erase, is not taken in its place, and no block it held but the
// one of the unread page is lost.
TEST_F(Blocks, CutEraseOfAnUnreadableHalfCompactedFrom)
{
    ASSERT_EQ(write("a", "a0"), 0);  // config1 page 0
    ASSERT_EQ(write("b", "b0"), 0);  // page 1, in the part the cut erase wipes
    std::string c;
    for (uint32_t i = 2; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("c", c = "c" + std::to_string(i)), 0);
    const std::string image = flash(0, geo.blocks * geo.erase);
    // The next write compacts b and c into config2 (two erases, its first
    // page, the copy behind the run) and erases config1 (two erases).
    arm("mtd.unreadable=1");  // config1's first page
    reboot();
    ASSERT_EQ(write("c", "c-new"), 0);
    const long operations = ks_sim::mtd_operations();
    for (long n = 1; n <= operations; n++) {
        SCOPED_TRACE("cut at operation " + std::to_string(n));
        prepare(geo);
        poke(0, image);
        arm("mtd.unreadable=1");
        arm("mtd.powercut=" + std::to_string(n));
        arm("mtd.powercut.last=1");
        arm("mtd.powercut.bytes=" + std::to_string(geo.erase - geo.page));
        // (A cut in the erase, behind the complete run, fails no write.)
        const int r = write("c", "c-new");
        disarm();
        reboot();
        std::string got;
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b0");
        EXPECT_EQ(read("c", &got), 0);
        EXPECT_TRUE(got == "c-new" || (r != 0 && got == c)) << got;
        if (HasFailure())
            return;
    }
}

// A write cut short is still the last write when a page behind it cannot
// be read: it is left out as such, and the next write compacts the half
// without it instead of failing on its damaged data for good.
TEST_F(Blocks, TornLastWriteBeforeAnUnreadablePage)
{
    reboot();
    arm("mtd.powercut=4");  // the first write erases the half, then two pages
    arm("mtd.powercut.bytes=100");
    EXPECT_EQ(write("a", std::string(3000, 'a')), -1);
    disarm();
    reboot();
    arm("mtd.unreadable=" + std::to_string(2 * geo.page + 1));
    std::string got;
    EXPECT_EQ(read("a", &got), -2);
    EXPECT_EQ(write("b", "b0"), 0);
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    disarm();
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
}

// A compaction whose first page was cut exactly at a block boundary: the
// block at the start of the second page belongs to the run (written
// before the first page), so it is no block appended behind a complete
// run, and the half the run lacks blocks of is not taken.
TEST_F(Blocks, CutAtABlockBoundaryOfTheFirstPageIsNoAppend)
{
    ASSERT_EQ(write("a", std::string(988, 'a')), 0);  // 1024 bytes in a run
    ASSERT_EQ(write("b", std::string(988, 'b')), 0);
    ASSERT_EQ(write("d", "d0"), 0);
    for (uint32_t i = 3; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("d", "d" + std::to_string(i)), 0);
    // config1 is full: the next write compacts a, b, d and e into config2,
    // d starting the second page, which is written before the first.
    const uint32_t size = geo.blocks * geo.erase;
    const std::string image = flash(0, size);
    reboot();
    ASSERT_EQ(write("e", "e0"), 0);
    const long operations = ks_sim::mtd_operations();
    cal_block_header h;
    uint32_t at = 0;
    ASSERT_TRUE(listed("d", 0, &h, &at));
    ASSERT_EQ(at, geo.page);
    poke(0, image);
    reboot();
    arm("mtd.powercut=" + std::to_string(operations));  // the first page
    arm("mtd.powercut.bytes=1024");                      // a done, b not begun
    EXPECT_EQ(write("e", "e0"), -1);
    disarm();
    reboot();
    std::string got;
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, std::string(988, 'b'));
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, std::string(988, 'a'));
}

// A listed block of the first page whose data reach a later page that
// cannot be read is no damage of the first page (that page read): the half
// is kept, not traded for the older one. The block reads the data of its
// copy in the other half, which holds the same data.
TEST_F(Blocks, UnreadableDataBehindTheFirstPageKeepsTheHalf)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("b", std::string(5000, 'b')), 0);
    for (uint32_t i = 4; i <= half / geo.page; i++)
        ASSERT_EQ(write("c", "c" + std::to_string(i)), 0);  // the last one compacts
    cal_block_header h;
    uint32_t at = 0;
    int current = -1;
    ASSERT_TRUE(listed("b", 0, &h, &at, &current));
    ASSERT_EQ(current, 1);
    ASSERT_LT(at, geo.page);
    ASSERT_EQ(write("a", "a-new"), 0);  // appended in config2
    arm("mtd.unreadable=" + std::to_string(half + 2 * geo.page + 1));  // b's data
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a-new");
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, std::string(5000, 'b'));
    ASSERT_EQ(write("c", "c-new"), 0);
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a-new");
    disarm();
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a-new");
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, std::string(5000, 'b'));
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c-new");
}

// A compaction cut after its first page, before the copy behind its short
// run, is not taken for complete while a page of the half it left cannot
// be read (a block the new half lacks may lie there): once the page reads
// again, no block reads older than it did.
TEST_F(Blocks, CutCompactionBesideAnUnreadablePageIsNotTakenForComplete)
{
    ASSERT_EQ(write("a", "a0"), 0);  // config1 page 0
    ASSERT_EQ(write("b", "b0"), 0);  // config1 page 1
    for (uint32_t i = 2; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("c", "c" + std::to_string(i)), 0);
    // The next write compacts into config2: two erases, the first page,
    // then the copy behind the run.
    reboot();
    arm("mtd.unreadable=" + std::to_string(geo.page + 1));  // b's page
    arm("mtd.powercut=3");
    arm("mtd.powercut.bytes=1024");
    EXPECT_EQ(write("c", "c-new"), -1);
    reboot();
    std::string while_unreadable, got;
    EXPECT_EQ(read("c", &while_unreadable), 0);
    disarm();
    reboot();
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, while_unreadable);
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
}

// The same cut compaction, its run complete, beside a half whose page that
// cannot be read holds only the data and padding of a block whose header
// was read: no header of that half is unknown, so the new half is taken
// (falling back made the block written last read older).
TEST_F(Blocks, CutCompactionBesideUnreadableDataIsTakenForComplete)
{
    ASSERT_EQ(write("a", "a0"), 0);                     // config1 page 0
    ASSERT_EQ(write("b", std::string(3000, 'b')), 0);  // pages 1 and 2
    ASSERT_EQ(write("b", "b1"), 0);                     // page 3
    ASSERT_NO_FATAL_FAILURE(cut_short_run_in_its_first_page(*this, 4, "1024"));
    const std::map<std::string, std::string> blocks{{"a", "a0"}, {"b", "b1"}, {"c", "c-new"}};
    expect_reads(*this, blocks);
    arm("mtd.unreadable=" + std::to_string(2 * geo.page + 1));  // b's second page
    expect_reads(*this, blocks);
    disarm();
    expect_reads(*this, blocks);
}

// A compaction cut in its first page, its first block reaching into the
// second page: the cut costs only the first block's data, and the half it
// left holds the same data, so the half is taken, complete (the compacting
// write reads its new value). While the second page cannot be read, the
// blocks whose headers it holds read from the half it left; a block
// written since, and the blocks behind, read as written.
TEST_F(Blocks, CutCompactionBesideAnUnreadableSecondPageLendsTheOtherHalf)
{
    const uint32_t half = 2 * geo.erase;
    std::string c;
    // The cut leaves the first page with a's header.
    ASSERT_NO_FATAL_FAILURE(cut_compaction_beside_a_write_once_block(*this, "100", &c));
    const std::map<std::string, std::string> blocks{
        {"a", std::string(2100, 'a')}, {"b", "b0"}, {"w", "w0"}};
    expect_reads(*this, blocks);
    std::string got;
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, std::string(3000, 'c'));
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));
    expect_reads(*this, {{"b", "b0"}, {"w", "w0"}});
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, c);
    disarm();
    reboot();
    expect_reads(*this, blocks);
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, std::string(3000, 'c'));
}

// A half whose first header cannot be read is still the spare of a half
// whose compaction was cut in its first page: the walk of the spare goes
// on behind its first header.
TEST_F(Blocks, UnreadableSpareOfACutCompaction)
{
    ASSERT_EQ(write("a", std::string(1000, 'a')), 0);  // config1 page 0
    ASSERT_EQ(write("b", "b0"), 0);                     // page 1
    ASSERT_NO_FATAL_FAILURE(cut_short_run_in_its_first_page(*this, 2, "100"));
    arm("mtd.unreadable=1");  // config1's first page
    std::string got;
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    disarm();
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
}

// A half that fails its scan (it holds a user block) beside a half whose
// first header is damaged: the walk of that spare behind its first header
// finds its blocks. A write that compacts them into the failed half, its
// erase cut with the start of the erase block erased, leaves that half no
// first header either: the damaged half is still the one that holds
// blocks, and it is scanned, not neither half.
TEST_F(Blocks, CutEraseBesideAHalfWithADamagedFirstHeader)
{
    const uint32_t half = 2 * geo.erase;
    poke(0, block_bytes("a", "a0", 5));
    poke(geo.page, block_bytes("u", "u0", 0, CAL_HDR_FLAG_USER));
    poke(half, std::string(CAL_HEADER_SIZE, '\0'));  // no header: magic and all
    poke(half + geo.page, block_bytes("b", "b0", 0));
    std::string got;
    ASSERT_EQ(read("b", &got), 0);
    ASSERT_EQ(got, "b0");
    // config2 filled with c, behind b: the next write compacts b and c
    // into config1, erasing it first.
    std::string c;
    for (uint32_t i = 2; i < half / geo.page; i++)
        ASSERT_EQ(write("c", c = "c" + std::to_string(i)), 0);
    reboot();
    arm("mtd.powercut=1");
    EXPECT_EQ(write("c", "c-new"), -1);
    disarm();
    reboot();
    ASSERT_EQ(flash(0, CAL_HEADER_SIZE), std::string(CAL_HEADER_SIZE, '\xff'));
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, "b0");
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, c);
    // The next write compacts into config1 again.
    ASSERT_EQ(write("d", "d0"), 0);
    expect_reads(*this, {{"b", "b0"}, {"c", c}, {"d", "d0"}});
}

// An unreadable first page of the older half does not stop writes to the
// current one: what the rest of that half holds shows it is the older.
// Also when the current half's first header has one damaged byte (which
// the set-up repairs).
TEST_F(Blocks, UnreadableOlderHalfTakesNoWritesAway)
{
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        prepare(geo);
        compacted_then_appended(*this);  // config2 current
        if (damaged) {
            const uint32_t version_byte = 2 * geo.erase + 4;
            poke(version_byte, std::string(1, char(flash(version_byte, 1)[0] ^ 0x01)));
        }
        arm("mtd.unreadable=1");  // config1's first page
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(write("b", "b-" + std::to_string(i)), 0) << i;
        std::string got;
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b-7");
        EXPECT_EQ(read("a", &got), 0);
        EXPECT_EQ(got, "a0");
        disarm();
        EXPECT_EQ(read("b", &got), 0);
        EXPECT_EQ(got, "b-7");
    }
}

// The only half, its first page unreadable, compacted into the other
// half by a write of the block whose header that page holds, the power cut
// in the new half's first page with that block's header written and its
// data not: the unread half is taken as the newer one, and the block is
// read from the other half, where its copy is damaged. The next write
// cannot carry that block (its data cannot be read, and its good copy lies
// in the unread page): it compacts all the same, leaving that block out,
// as the page may cost it, so that the write lands in the half that stays
// taken once the page reads again (appended to the half the weighing
// took, a write was lost when that half was the older).
TEST_F(Blocks, UnreadableNewerHalfBesideATornCopyTakesWrites)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("a", std::string(3000, 'a')), 0);  // config1 pages 0 and 1
    ASSERT_EQ(write("b", "b0"), 0);                     // page 2
    ASSERT_EQ(write("w", "w0", CAL_FLAG_WRITE_ONCE), 0);  // page 3
    std::string c;
    for (uint32_t i = 4; i < half / geo.page - 2; i++)
        ASSERT_EQ(write("c", c = "c" + std::to_string(i)), 0);
    // Two pages left: a write of three pages compacts b, c, the new a and
    // w into config2 (two erases, pages 1 and 2, then the first page); the
    // cut leaves a's header in the first page, its data there unwritten.
    arm("mtd.unreadable=1");  // config1's first page: a's header
    reboot();
    arm("mtd.powercut=5");
    arm("mtd.powercut.bytes=200");
    EXPECT_EQ(write("a", std::string(5000, 'n')), -1);
    disarm();
    arm("mtd.unreadable=1");
    reboot();
    std::map<std::string, std::string> blocks{{"b", "b0"}, {"c", c}};
    expect_reads(*this, blocks);
    EXPECT_EQ(read("w", &c, CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(c, "w0");
    EXPECT_TRUE(has_error("config1 could not be read; it is the newer half"));
    EXPECT_EQ(write("d", "d0"), 0);
    blocks["d"] = "d0";
    expect_reads(*this, blocks);
    EXPECT_EQ(write("e", "e0"), 0);
    blocks["e"] = "e0";
    expect_reads(*this, blocks);
    disarm();
    reboot();
    expect_reads(*this, blocks);
    EXPECT_EQ(read("a", &c), -2);
    EXPECT_TRUE(has_error("compress_config_area: dropping damaged block 'a'"));
}

// Makes the write once on the flash as it is, to count its operations,
// puts the flash back and makes it again with the power cut in its last
// operation but after (a compaction's first page, followed by the after
// pages of its seal) after bytes bytes: that write's result. The fault
// stays armed.
int write_cut_in_its_last_operation(Flash &t, const std::string &name, const std::string &data,
                                    int flags, uint32_t bytes, long after = 0)
{
    const std::string image = t.flash(0, t.geo.blocks * t.geo.erase);
    t.reboot();
    EXPECT_EQ(t.write(name, data, flags), 0);
    const long operations = ks_sim::mtd_operations();
    t.prepare(t.geo);
    t.poke(0, image);
    t.arm("mtd.powercut=" + std::to_string(operations - after));
    t.arm("mtd.powercut.bytes=" + std::to_string(bytes));
    return t.write(name, data, flags);
}

// Fills config1 up to its last two pages with writes of "c", then cuts
// the compaction that a write of name with three pages of data starts
// (two erases, the three pages behind the first, then the first page) 200
// bytes into the first page, inside the data of the run's first block
// when that block is larger; the device then starts again. The last value
// of "c".
std::string cut_compaction_in_its_first_page(Flash &t, const std::string &name,
                                             const std::string &data)
{
    int n = 0;
    fill_half(t, "c", n, 2);
    t.reboot();
    t.arm("mtd.powercut=6");
    t.arm("mtd.powercut.bytes=200");
    EXPECT_EQ(t.write(name, data), -1);
    t.disarm();
    t.reboot();
    return "c" + std::to_string(n - 1);
}

// A compaction cut in its first page, where its first block's data were
// torn: with every page readable that damage is explained by the other
// half's copy of the same data and the new half is taken; while the other
// half's first page, which holds that copy, cannot be read, the damage
// shows a cut and the other half is taken. A write then compacts, leaving
// out the torn block (its good copy lies in the page that cannot be
// read, which may cost it): once the page reads again, the acknowledged
// write reads (appended to the half taken, it was kept only as long as
// that half was judged the newer).
TEST_F(Blocks, WriteWhileTheHalfACutCompactionLeftCannotBeReadIsKept)
{
    const std::string h(2100, 'h');  // config2 0 into page 1 once compacted
    const std::string b_new(5000, 'B');
    ASSERT_EQ(write("h", h), 0);
    ASSERT_EQ(write("b", "b0"), 0);
    const std::string c = cut_compaction_in_its_first_page(*this, "b", b_new);  // in h's data
    cal_block_header listed_h;
    int current = -1;
    ASSERT_TRUE(listed("h", 0, &listed_h, nullptr, &current));
    ASSERT_EQ(current, 1);
    errors.clear();
    expect_reads(*this, {{"h", h}, {"b", b_new}, {"c", c}});
    EXPECT_TRUE(has_error("block 'h' at config2 0x00000000 taken from its copy in config1"));
    arm("mtd.unreadable=1");  // config1's first page: its copy of h
    errors.clear();
    EXPECT_EQ(write("n", "n0"), 0);
    EXPECT_TRUE(has_error("config1 could not be read; it is the newer half"));
    EXPECT_TRUE(has_error("compress_config_area: dropping damaged block 'h'"));
    disarm();
    reboot();
    expect_reads(*this, {{"b", "b0"}, {"c", c}, {"n", "n0"}});
    std::string got;
    EXPECT_EQ(read("h", &got), -2);
    // Writes go on, also while the page cannot be read.
    EXPECT_EQ(write("n", "n1"), 0);
    expect_reads(*this, {{"b", "b0"}, {"c", c}, {"n", "n1"}});
    arm("mtd.unreadable=1");
    expect_reads(*this, {{"b", "b0"}, {"c", c}, {"n", "n1"}});
    disarm();
    expect_reads(*this, {{"b", "b0"}, {"c", c}, {"n", "n1"}});
}

// A compaction cut in its first page, inside the data of its first block
// (the write that started it, which the other half holds no copy of): the
// other half is taken, and writes go there. Once the new half's second
// page, which holds the rest of that block, cannot be read, its first page
// shows no damage, but the other half holds blocks written since the
// compaction: it stays taken, and no block written there is lost once the
// page reads again.
TEST_F(Blocks, WritesAfterACutCompactionSurviveAnUnreadablePageOfIt)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("a", "a0"), 0);
    const std::string c_new(7000, 'C');  // into config2's fourth page
    const std::string c = cut_compaction_in_its_first_page(*this, "c", c_new);
    ASSERT_EQ(write("d", "d0"), 0);
    const std::map<std::string, std::string> blocks{{"a", "a0"}, {"c", c}, {"d", "d0"}};
    expect_reads(*this, blocks);
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));
    expect_reads(*this, blocks);
    EXPECT_EQ(write("e", "e0"), 0);
    std::map<std::string, std::string> now = blocks;
    now["e"] = "e0";
    expect_reads(*this, now);
    disarm();
    reboot();
    expect_reads(*this, now);
}

// A compaction cut in its first page, inside the data of its first block,
// whose damage the other half's copy explains: the new half is taken.
// Its run fills it, so the next write compacts back into the other half,
// and that compaction's first erase is cut, wiping all of that half but its
// first page, which holds an older copy of the damaged block. The damaged
// block may be lost (both its copies are gone), but nothing reads older:
// the half left half-erased is not taken back.
TEST_F(Blocks, CutEraseOfTheHalfADamagedBlockIsReadFromRollsNothingBack)
{
    const std::string h(2100, 'h');
    const std::string x(12000, 'x'), y(10000, 'y'), b_new(3000, 'B');
    ASSERT_EQ(write("h", "h-old"), 0);  // config1 page 0
    ASSERT_EQ(write("h", h), 0);        // pages 1 and 2
    ASSERT_EQ(write("b", "b0"), 0);     // page 3
    ASSERT_EQ(write("x", x), 0);        // pages 4 to 9
    ASSERT_EQ(write("y", y), 0);        // pages 10 to 14
    // b's new value does not fit: h, x, y and b are compacted into
    // config2's first 14 pages. Cut in the first page, inside h's data.
    // (The first page is followed by the two pages of h's seal.)
    EXPECT_EQ(write_cut_in_its_last_operation(*this, "b", b_new, 0, 200, 2), -1);
    disarm();
    reboot();
    errors.clear();
    expect_reads(*this, {{"h", h}, {"b", b_new}, {"x", x}, {"y", y}});
    ASSERT_TRUE(has_error("block 'h' at config2 0x00000000 taken from its copy in config1"));
    // A write of three pages does not fit behind that run: it compacts into
    // config1, whose first erase wipes the end of the erase block first and
    // is cut with the first page left.
    reboot();
    arm("mtd.powercut=1");
    arm("mtd.powercut.last=1");
    arm("mtd.powercut.bytes=" + std::to_string(geo.erase - geo.page));
    EXPECT_EQ(write("e", std::string(5000, 'e')), -1);
    disarm();
    reboot();
    std::string got;
    const int r = read("h", &got);
    EXPECT_TRUE(r != 0 || got == h) << got.substr(0, 12);
    expect_reads(*this, {{"b", b_new}, {"x", x}, {"y", y}});
    ASSERT_EQ(write("e", "e0"), 0);
    expect_reads(*this, {{"b", b_new}, {"x", x}, {"y", y}, {"e", "e0"}});
}

// A compaction into config1 cut in its first page, inside the data of its
// first block, whose run ends at the page's end; config2's copy of that
// block differs, but its walk met a header it could not read behind it
// (its second page), so the damaged block may have a later copy there, and
// config1 is taken. A write appended right behind that run could not be
// told from a block of it once the page reads again: it compacts into
// config2 instead, and reads back once the page reads.
TEST_F(Blocks, AppendBehindARunWhoseDamageMayHaveACopyThatCannotBeRead)
{
    const uint32_t half = 2 * geo.erase;
    const std::string s1(2100, 's'), r0(1924, 'r');
    // config2: s (into its second page), then r, whose header lies there.
    poke(half, block_bytes("s", s1, 1) + block_bytes("r", r0, 0));
    // config1: the cut compaction, s torn in the first page, the run
    // ending at the end of the second page.
    std::string torn = block_bytes("s", std::string(2100, 'S'), 3);
    torn[CAL_HEADER_SIZE + 500] = 'x';
    torn[CAL_HEADER_SIZE + 501] = 'y';
    poke(0, torn + block_bytes("r", r0, 0));
    ASSERT_EQ(flash(2 * geo.page - 4, 8), std::string(4, 'r') + std::string(4, '\xff'));
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));
    std::string got;
    EXPECT_EQ(read("r", &got), 0);
    EXPECT_EQ(got, r0);
    EXPECT_TRUE(has_error("block 's' at config1 0x00000000 may have its copy in config2 "
                          "0x00000800, which cannot be read"));
    ASSERT_EQ(write("p", "p0"), 0);
    expect_reads(*this, {{"r", r0}, {"p", "p0"}});
    disarm();
    reboot();
    expect_reads(*this, {{"r", r0}, {"p", "p0"}});
    const int r = read("s", &got);
    EXPECT_TRUE(r != 0 || got == s1) << got.substr(0, 12);
}

// A compaction into config2 cut in its first page, inside the data of its
// first block, whose damage config1's copy explains; the run ends at the
// end of its second page. While the page of config1 that heads a later
// block cannot be read, whether config1 was written since cannot be told,
// and config2 is taken. A write appended right behind that run could not
// be told from a block of it once the page reads again, when config1's
// block shows it written since: it compacts into config1 instead.
TEST_F(Blocks, AppendBehindACutRunWhileAPageOfTheOtherHalfCannotBeRead)
{
    const uint32_t half = 2 * geo.erase;
    const std::string h(2100, 'h'), c0(1924, 'c');
    // config1: h (into its second page), then r in its third page.
    poke(0, block_bytes("h", h, 0));
    poke(2 * geo.page, block_bytes("r", "r0", 0));
    // config2: the compaction of h and the write c, h torn in the first
    // page.
    std::string torn = block_bytes("h", h, 1);
    torn[CAL_HEADER_SIZE + 500] = 'x';
    torn[CAL_HEADER_SIZE + 501] = 'y';
    poke(half, torn + block_bytes("c", c0, 0));
    ASSERT_EQ(flash(half + 2 * geo.page - 4, 8), std::string(4, 'c') + std::string(4, '\xff'));
    arm("mtd.unreadable=" + std::to_string(2 * geo.page + 1));
    expect_reads(*this, {{"h", h}, {"c", c0}});
    ASSERT_EQ(write("r", "r1"), 0);
    const std::map<std::string, std::string> now{{"h", h}, {"c", c0}, {"r", "r1"}};
    expect_reads(*this, now);
    disarm();
    reboot();
    expect_reads(*this, now);
}

// A compaction into config2 cut in its first page, inside the data of its
// first block (the write that did not fit into config1), and a write to
// config1 since. While config2's second page cannot be read, its run is
// read up to the header there and resumes behind it: the blocks config1
// holds that the part read lacks do not all fit into what could not be
// read, so config1 was written since and stays taken; a write goes there,
// and nothing is lost once the page reads again.
TEST_F(Blocks, BlocksThatDoNotFitWhereARunCouldNotBeReadWereWrittenSince)
{
    const uint32_t half = 2 * geo.erase;
    const std::string a(1924, 'a'), b(10, 'b'), g(24796, 'g');
    poke(0, block_bytes("r", "r0", 0) + std::string(2, '\xff') + block_bytes("a", a, 0) +
                block_bytes("b", b, 0) + std::string(2, '\xff') + block_bytes("g", g, 0));
    poke(0x7000, block_bytes("s", "s0", 0));  // written since
    std::string torn = block_bytes("r", std::string(2100, 'R'), 1);
    torn[CAL_HEADER_SIZE + 100] = 'x';
    torn[CAL_HEADER_SIZE + 101] = 'y';
    poke(half, torn + block_bytes("a", a, 0) + block_bytes("b", b, 0) +
                   std::string(2, '\xff') + block_bytes("g", g, 0));
    const std::map<std::string, std::string> blocks{
        {"r", "r0"}, {"a", a}, {"b", b}, {"g", g}, {"s", "s0"}};
    expect_reads(*this, blocks);
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));
    errors.clear();
    ASSERT_EQ(write("t", "t0"), 0);
    EXPECT_TRUE(has_error("config2 walk resumes at 0x00001000"));
    std::map<std::string, std::string> now = blocks;
    now["t"] = "t0";
    expect_reads(*this, now);
    disarm();
    reboot();
    expect_reads(*this, now);
}

// The newer half's first header damaged beyond repair, with blocks
// appended behind its run (its compaction was complete): it is weighed by
// what the rest of it holds, not dropped for the older half, so no block
// reads older; the damaged block reads its copy, and writes go on.
TEST_F(Blocks, NewerHalfWithADamagedFirstHeaderIsNotDroppedForTheOlder)
{
    const uint32_t half = 2 * geo.erase;
    int n = 0;
    ASSERT_EQ(write("a", "a0"), 0);
    ASSERT_EQ(write("b", std::string(700, 'b')), 0);
    fill_half(*this, "c", n);
    ASSERT_EQ(write("c", "moved"), 0);  // compacts into config2
    ASSERT_EQ(write("c", "c-new"), 0);  // appended behind its run
    std::string head = flash(half, CAL_HEADER_SIZE);
    head[0] = char(head[0] ^ 0x01);
    head[8] = char(head[8] ^ 0x10);
    poke(half, head);
    errors.clear();
    std::map<std::string, std::string> blocks{{"b", std::string(700, 'b')}, {"c", "c-new"}};
    expect_reads(*this, blocks);
    EXPECT_TRUE(has_error("config2 has a damaged first header; it is the newer half"));
    std::string got;
    const int r = read("a", &got);
    EXPECT_TRUE(r != 0 || got == "a0") << got;
    ASSERT_EQ(write("d", "d0"), 0);
    blocks["d"] = "d0";
    expect_reads(*this, blocks);
}

// A compaction into config2 cut in its first page inside its second
// header, and a write to config1 since; then a page of config2's run
// cannot be read. config2 lacks a block, and its walk met a header it
// could not read, but config1 was written since the compaction: config1
// stays taken, and the acknowledged write reads.
TEST_F(Blocks, HalfLackingBlocksBehindAnUnreadableHeaderIsNotKeptWhenTheOtherWasWrittenSince)
{
    const uint32_t half = 2 * geo.erase;
    const std::string a(1500, 'a'), b(600, 'b'), c(2000, 'c');
    // s at 0, a at 0x28, b at 0x628 (into the second page), c at 0x8a4 (the
    // second page) and e at 0x10a8 (the third).
    const std::string rest = block_bytes("a", a, 0) + block_bytes("b", b, 0) +
                             block_bytes("c", c, 0) + block_bytes("e", "e0", 0);
    // config1: the blocks, then s written since the compaction.
    poke(0, block_bytes("s", "s0", 0) + std::string(2, '\xff') + rest);
    poke(3 * geo.page, block_bytes("s", "s1", 1));
    // config2: the compaction, cut in its first page inside a's header.
    std::string cut = block_bytes("s", "s0", 1) + std::string(2, '\xff') + rest;
    cut[40 + 8] = char(cut[40 + 8] ^ 0x20);
    cut[40 + 20] = char(cut[40 + 20] ^ 0x01);
    poke(half, cut);
    const std::map<std::string, std::string> blocks{
        {"s", "s1"}, {"a", a}, {"b", b}, {"c", c}, {"e", "e0"}};
    expect_reads(*this, blocks);
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));  // c's header
    std::string got;
    EXPECT_EQ(read("s", &got), 0);
    EXPECT_EQ(got, "s1");
    ASSERT_EQ(write("f", "f0"), 0);
    std::map<std::string, std::string> now = blocks;
    now["f"] = "f0";
    expect_reads(*this, now);
    disarm();
    reboot();
    expect_reads(*this, now);
}

// A write compacts into config2 because the space it would take in config1
// is not erased (the end of a page that a write cut short programmed),
// not for want of room; its block heads config2's run and reaches into
// the second page. While that page cannot be read, config1's older copy of
// the block is no sign that config1 was written since: config2 stays
// taken, and the block never reads its older value (it may be lost: its
// data lie on the page).
TEST_F(Blocks, CompactionForSpaceNotErasedIsNoWriteSinceWhileItsBlockCannotBeRead)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("a", "a0"), 0);
    poke(2 * geo.page - 4, "junk");  // page 1's end
    const std::string a1(3000, 'A');
    ASSERT_EQ(write("a", a1), 0);
    cal_block_header h;
    uint32_t at = 0;
    int current = -1;
    ASSERT_TRUE(listed("a", 0, &h, &at, &current));
    ASSERT_EQ(current, 1);
    arm("mtd.unreadable=" + std::to_string(half + geo.page + 1));
    ASSERT_EQ(write("b", "b0"), 0);
    std::string got;
    EXPECT_NE(read("a", &got) == 0 ? got : "", "a0");
    disarm();
    reboot();
    expect_reads(*this, {{"b", "b0"}});
    const int r = read("a", &got);
    EXPECT_TRUE(r == -2 || (r == 0 && got == a1)) << r << " " << got.substr(0, 8);
}

// Both halves' first headers damaged beyond repair: neither half is read,
// and a write starts config1 anew. config2, given up, has its first header
// cleared first, so that what lies behind it (blocks appended behind a
// run, as a complete half has them) is never weighed against the new half.
TEST_F(Blocks, HalfStartedAnewIsNotWeighedAgainstTheDamagedOtherHalf)
{
    const uint32_t half = 2 * geo.erase;
    auto damaged = [](std::string block) {
        block[0] = char(block[0] ^ 0x01);
        block[8] = char(block[8] ^ 0x10);
        return block;
    };
    poke(0, damaged(block_bytes("a", "a0", 0)));
    poke(half, damaged(block_bytes("x", "x0", 1)) + std::string(2, '\xff') +
                   block_bytes("a", "a-old", 0));
    poke(half + geo.page, block_bytes("b", "b-old", 0));  // appended behind the run
    std::string got;
    EXPECT_EQ(read("a", &got), -2);
    ASSERT_EQ(write("a", "a-new"), 0);
    EXPECT_EQ(flash(half, 4), std::string(4, '\0'));
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, "a-new");
    EXPECT_EQ(read("b", &got), -2);
}

// The only half, its first header damaged beyond repair (its walk goes on
// behind it), is compacted into the other half, cut in the new half's
// first page inside the data of its first block: that block is read from
// the old half's copy of the same data, not lost.
TEST_F(Blocks, CompactionOutOfAHalfWithADamagedFirstHeaderCutInItsFirstPage)
{
    const std::string h(2100, 'h');
    ASSERT_EQ(write("a", "a0"), 0);  // config1 page 0
    ASSERT_EQ(write("h", h), 0);     // pages 1 and 2
    int n = 0;
    fill_half(*this, "c", n, 0);
    const std::string c = "c" + std::to_string(n - 1);
    poke(4, "\x12");  // a's header version and name
    poke(8, "\x01");
    expect_reads(*this, {{"h", h}, {"c", c}});
    const std::string image = flash(0, geo.blocks * geo.erase);
    reboot();
    ASSERT_EQ(write("b", "b0"), 0);
    const long operations = ks_sim::mtd_operations();
    // Compacted: two erases, the second page, the first (h at 0 into the
    // second page, c, b), the two pages of h's seal; then the two erases
    // of the half left behind.
    ASSERT_EQ(operations, 8);
    prepare(geo);
    poke(0, image);
    arm("mtd.powercut=4");
    arm("mtd.powercut.bytes=200");
    EXPECT_EQ(write("b", "b0"), -1);
    disarm();
    reboot();
    expect_reads(*this, {{"h", h}, {"c", c}});
    ASSERT_EQ(write("d", "d0"), 0);
    expect_reads(*this, {{"h", h}, {"c", c}, {"d", "d0"}});
}

// A compaction out of a half whose first header has one damaged byte
// (repaired when the half is weighed) and whose first block it leaves out
// (its data damaged, no copy elsewhere): the new half's first block is
// newer than the repaired header's version, so that the new half is taken
// and the acknowledged write reads.
TEST_F(Blocks, CompactionOutOfAHalfWithARepairedFirstHeaderIsTaken)
{
    // config1 starts with a block of version 9, as after many compactions.
    const std::string a = "a-data";
    poke(0, block_bytes("a", a, 9));
    std::string got;
    ASSERT_EQ(read("a", &got), 0);
    ASSERT_EQ(got, a);
    int n = 0;
    ASSERT_EQ(write("b", "b0"), 0);
    fill_half(*this, "c", n);
    poke(4, std::string(1, char(CAL_HEADER_VERSION ^ 0x10)));  // the header version byte
    poke(CAL_HEADER_SIZE, "AB");                               // a's data
    errors.clear();
    ASSERT_EQ(write("c", "c-new"), 0);  // compacts into config2, leaving a out
    EXPECT_TRUE(has_error("compress_config_area: dropping damaged block 'a'"));
    expect_reads(*this, {{"b", "b0"}, {"c", "c-new"}});
    EXPECT_EQ(current_half(), 1);
}

// A short run in config2 that nothing proves complete (a compaction cut
// before the copy that would), beside config1, whose last block config2
// lacks: a write cut short there, or a whole block the compaction left out
// because a page of it could not be read. With a write appended at
// config2's second page, which is no copy of a block of config1, config2 is
// kept whether that page reads or not (config1's last block, a page of
// which cannot be read, cannot be told from a write cut short), and what
// it lacks is read in config1. Every acknowledged write reads.
TEST_F(Blocks, LaterWriteBehindAShortRunKeepsItBesideTheBlockItLacks)
{
    const std::string a(3000, 'a');
    const std::string unreadable = "mtd.unreadable=" + std::to_string(geo.page + 1);
    for (bool torn : {true, false}) {
        SCOPED_TRACE(torn);
        prepare(geo);
        if (torn) {
            arm("mtd.powercut=4");  // two erases, a's first page, its second
            arm("mtd.powercut.bytes=100");
            EXPECT_EQ(write("a", a), -1);
            disarm();
        } else {
            ASSERT_EQ(write("a", a), 0);
        }
        reboot();
        // p compacts into config2 (config1's last block may be a write cut
        // short, so nothing goes behind it): two erases, then its first
        // page, cut before the copy that would prove the run complete.
        if (!torn)
            arm(unreadable);  // a's second page: the compaction leaves a out
        arm("mtd.powercut=3");
        EXPECT_EQ(write("p", "p0"), -1);
        disarm();
        reboot();
        ASSERT_EQ(write("w", "w0"), 0);  // config2's second page
        std::map<std::string, std::string> blocks{{"w", "w0"}};
        expect_reads(*this, blocks);
        arm(unreadable);
        expect_reads(*this, blocks);
        ASSERT_EQ(write("q", "q0"), 0);
        blocks["q"] = "q0";
        expect_reads(*this, blocks);
        disarm();
        reboot();
        expect_reads(*this, blocks);
        arm(unreadable);
        expect_reads(*this, blocks);
        disarm();
    }
}

// A compaction cut in its first page, where its first block's data were
// torn, read from the other half's latest copy of the same data. Once the
// page holding that copy's header cannot be read, the other half's walk
// finds only an older copy: the copy that cannot be read may be the one,
// so the new half is kept all the same (that block fails to read until
// the page reads again), and a write made meanwhile is not lost once it
// reads.
TEST_F(Blocks, CopyUnderAnUnreadableHeaderKeepsTheHalf)
{
    const std::string a1(2100, '1'), a2(2100, '2'), w(5000, 'w');
    ASSERT_EQ(write("a", a1), 0);  // config1 pages 0 and 1
    ASSERT_EQ(write("a", a2), 0);  // pages 2 and 3: the latest copy
    ASSERT_EQ(write("b", "b0"), 0);
    const std::string c = cut_compaction_in_its_first_page(*this, "w", w);  // in a's data
    errors.clear();
    expect_reads(*this, {{"a", a2}, {"b", "b0"}, {"c", c}, {"w", w}});
    EXPECT_TRUE(has_error("block 'a' at config2 0x00000000 taken from its copy in config1"));
    arm("mtd.unreadable=" + std::to_string(2 * geo.page + 1));  // a2's header
    errors.clear();
    expect_reads(*this, {{"b", "b0"}, {"c", c}, {"w", w}});
    EXPECT_TRUE(has_error("block 'a' at config2 0x00000000 may have its copy in config1 "
                          "0x00001000, which cannot be read"));
    std::string got;
    EXPECT_EQ(read("a", &got), -1);
    ASSERT_EQ(write("x", "x0"), 0);
    disarm();
    expect_reads(*this, {{"a", a2}, {"b", "b0"}, {"c", c}, {"w", w}, {"x", "x0"}});
}

// The configuration block of a name that a write-once block also has
// (flash without OTP region): the configuration block's version, not the
// write-once block's, is the one a new copy counts on from. A copy that
// counted on from the write-once block's could be older than the copy it
// replaces: appended to a half whose first page cannot be read, taken as
// the newer (it holds a write-once block the other lacks), it made that
// half look older at the next set-up, and the write-once block only it
// holds read as missing.
TEST_F(Blocks, ConfigurationBlockBesideAWriteOnceBlockOfItsNameCountsItsOwnVersions)
{
    // The configuration block n as listed: its version and data.
    auto config_n = [](uint8_t *version, std::string *data) {
        cal_context *ctx;
        ASSERT_EQ(cal_init_ro(&ctx), 0);
        cal_block_node *n = cal_find_listed(ctx, &ctx->config_list, "n");
        ASSERT_NE(n, nullptr);
        *version = n->header.version;
        cal_area *area = cal_node_area(ctx, &ctx->config[ctx->current], n);
        ASSERT_EQ(read_block_data(ctx, area, n), 0);
        data->assign(reinterpret_cast<char *>(n->data), n->header.length);
        cal_release(ctx);
    };
    ASSERT_EQ(write("n", "n0"), 0);  // config1 page 0
    ASSERT_EQ(write("n", "n1"), 0);
    ASSERT_EQ(write("n", "once", CAL_FLAG_WRITE_ONCE), 0);
    ASSERT_EQ(write("n", "n2"), 0);
    uint8_t version = 0;
    std::string got;
    ASSERT_NO_FATAL_FAILURE(config_n(&version, &got));
    EXPECT_EQ(version, 2);
    EXPECT_EQ(got, "n2");
    EXPECT_FALSE(has_error("Severe inconsistency in block versioning"));
    // n of 15 pages compacted into config2 fills it all but a page; the
    // next write of n compacts into config1: n over pages 0 and 1, the
    // write-once n behind it in page 1. Then a write-once block w in page 2.
    const std::string big(30000, 'b'), small(2100, 's');
    ASSERT_EQ(write("n", big), 0);
    ASSERT_EQ(current_half(), 1);
    ASSERT_EQ(write("n", small), 0);
    ASSERT_EQ(current_half(), 0);
    ASSERT_EQ(write("w", "w0", CAL_FLAG_WRITE_ONCE), 0);
    arm("mtd.unreadable=1");  // config1's first page: n's header
    const std::string later(3000, 'l');
    ASSERT_EQ(write("n", later), 0);
    EXPECT_EQ(read("w", &got, CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(got, "w0");
    EXPECT_EQ(read("n", &got, CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(got, "once");
    ASSERT_NO_FATAL_FAILURE(config_n(&version, &got));
    EXPECT_TRUE(got == later) << got.size() << " bytes";
    disarm();
    reboot();
    EXPECT_EQ(read("w", &got, CAL_FLAG_WRITE_ONCE), 0);
    EXPECT_EQ(got, "w0");
    ASSERT_NO_FATAL_FAILURE(config_n(&version, &got));
    EXPECT_TRUE(got == later) << got.size() << " bytes";
    EXPECT_FALSE(has_error("Severe inconsistency in block versioning"));
}

// A compaction whose run ends right at a page end, and a write appended
// right behind it (no erased gap between). The append is no block of the
// run: a run holds each block once. While the page that holds only the
// data of the run's first block cannot be read, that block is read from
// the other half's copy; the append, a copy of a name the run holds
// already, showed the other half written since the compaction (the run
// read on into it, its own copy of that block no longer the run's last),
// and the half compacted from was taken: the append read older.
TEST_F(Blocks, AppendRightBehindARunEndingAtAPageEndIsNoBlockOfTheRun)
{
    const std::string s(2 * geo.page + 4, 's');  // pages 0 to 2
    ASSERT_EQ(write("s", s), 0);
    ASSERT_EQ(write("p", "p0"), 0);
    // s, p and r packed end where page 2 ends.
    const size_t r_length = 3 * geo.page - cal_round_up(CAL_HEADER_SIZE + s.size(), 4) -
                            cal_round_up(CAL_HEADER_SIZE + 2, 4) - CAL_HEADER_SIZE;
    ASSERT_NO_FATAL_FAILURE(write_until_compacted(*this, r_length, "r"));
    ASSERT_EQ(current_half(), 1);
    ASSERT_NO_FATAL_FAILURE(wipe_seal(*this, "s"));  // a run as the plain rules write it
    const std::string appended = "r-appended" + std::string(r_length - 10, 'x');
    ASSERT_EQ(write("r", appended), 0);
    cal_block_header h;
    uint32_t at = 0;
    ASSERT_TRUE(listed("r", 0, &h, &at));
    ASSERT_EQ(at, 3 * geo.page);
    const std::map<std::string, std::string> blocks{{"s", s}, {"p", "p0"}, {"r", appended}};
    arm("mtd.unreadable=" + std::to_string(2 * geo.erase + geo.page + 1));
    expect_reads(*this, blocks);
    ASSERT_EQ(write("q", "q0"), 0);
    expect_reads(*this, blocks);
    disarm();
    reboot();
    expect_reads(*this, blocks);
    std::string got;
    EXPECT_EQ(read("q", &got), 0);
    EXPECT_EQ(got, "q0");
}

// With both halves invalid, the write erases the current half and starts
// it anew: the block goes to its first page, whatever the scan of the
// damaged half had found its free space to start at.
TEST_F(Blocks, WriteToAHalfStartedAnewGoesToItsStart)
{
    const uint32_t half = 2 * geo.erase;
    // config2 the newer, its first block damaged (a listed copy in the
    // first page), a valid block in its second page; config1 with a
    // header that does not check in its second page, more data behind it.
    poke(half, block_bytes("a", "a-new", 7));
    poke(half + geo.page, block_bytes("b", "b-new", 0, CAL_HDR_FLAG_USER));
    std::string bad = block_bytes("b", "bad", 0, CAL_HDR_FLAG_USER);
    poke(0, block_bytes("a", "a-old", 5));
    poke(geo.page, bad);
    poke(2 * geo.page, block_bytes("c", "c", 0));
    std::string got;
    ASSERT_EQ(read("a", &got), -2);
    ASSERT_TRUE(has_error("error in secondary config block too; now this is messed up"));
    ASSERT_EQ(write("z", ""), 0);
    EXPECT_EQ(read("z", &got), 0) << "an acknowledged write does not read back";
    EXPECT_EQ(got, "");
    ASSERT_EQ(write("y", "y0"), 0);
    EXPECT_EQ(read("z", &got), 0);
    EXPECT_EQ(read("y", &got), 0);
    EXPECT_EQ(got, "y0");
}

// --- Power cuts ---------------------------------------------------------
//
// A write is cut short by a power loss at each of its flash operations in
// turn (page programs and erase-block erases), with various amounts of the
// interrupted operation done. After the next boot every block must read as
// before the write, or (the written block) as after it; nothing may be
// lost or corrupt, and the area must take further writes.

class PowerCut : public Flash {
public:
    // Fills the current half with rewrites of one small block.
    void fill_half(const std::string &name) { cal_test::fill_half(*this, name, counter_); }

    // Every block's value (-1 or -2 when it does not read).
    std::map<std::string, std::string> contents(const std::vector<named> &names)
    {
        std::map<std::string, std::string> out;
        for (const auto &n : names) {
            std::string got;
            int r = read(n.name, &got, n.flags);
            out[n.name + "/" + std::to_string(n.flags)] = r == 0 ? got : std::to_string(r);
        }
        return out;
    }

    // Every block reads as before the write, or as after it. Where the
    // write compacts the user area, each block by itself, and a user block
    // may also read as missing (or, right after the cut, fail to read: the
    // next write rewrites the area from what can still be read).
    static bool as_before_or_after(const write_scenario &sc,
                                   const std::map<std::string, std::string> &now,
                                   const std::map<std::string, std::string> &before,
                                   const std::map<std::string, std::string> &after, bool torn_allowed)
    {
        if (!sc.compacts_user_area)
            return now == before || now == after;
        for (const auto &kv : now) {
            const bool user = kv.first.size() > 2 && kv.first.back() == '0' + CAL_FLAG_USER &&
                              kv.first[kv.first.size() - 2] == '/';
            const bool ok = kv.second == before.at(kv.first) || kv.second == after.at(kv.first) ||
                            (user && (kv.second == "-2" || (torn_allowed && kv.second == "-1")));
            if (!ok)
                return false;
        }
        return true;
    }

    void run(const write_scenario &sc)
    {
        SCOPED_TRACE(sc.what);
        std::vector<named> all = sc.others;
        all.push_back(sc.target);

        if (sc.otp)
            geo.otp = geo.erase;
        prepare(geo);
        sc.setup(*this);
        const uint32_t size = geo.blocks * geo.erase;
        const std::string image = flash(0, size);
        const std::string otp_image = geo.otp ? flash(0, geo.otp, true) : "";
        const auto before = contents(all);
        EXPECT_EQ(before, expected_reads(history, all));
        reboot();
        ASSERT_EQ(write(sc.target.name, sc.data, sc.target.flags), 0);
        const long operations = ks_sim::mtd_operations();
        ASSERT_GT(operations, 0);
        const auto after = expected_reads(history, all);
        EXPECT_EQ(contents(all), after);
        const int post_flags = sc.target.flags & CAL_FLAG_USER;

        for (long n = 1; n <= operations; n++)
            for (const char *bytes : {"", "1", "20", "36", "40", "2047"})
                for (int random : {0, int(n) * 7 + 1})
                for (bool last : {false, true}) {
                SCOPED_TRACE("cut at operation " + std::to_string(n) + " after " +
                             (*bytes ? bytes : "half its") + (last ? " last" : "") + " bytes" +
                             (random ? ", random bits behind" : ""));
                prepare(geo);
                poke(0, image);
                if (geo.otp)
                    poke(0, otp_image, true);
                arm("mtd.powercut=" + std::to_string(n));
                if (last)
                    arm("mtd.powercut.last=1");
                if (*bytes)
                    arm(std::string("mtd.powercut.bytes=") + bytes);
                if (random)
                    arm("mtd.powercut.random=" + std::to_string(random));
                EXPECT_NE(write(sc.target.name, sc.data, sc.target.flags), 0);
                EXPECT_TRUE(ks_sim::mtd_power_is_off());
                disarm();
                reboot();
                auto now = contents(all);
                EXPECT_TRUE(as_before_or_after(sc, now, before, after, true)) << describe(now);
                // The area goes on working.
                EXPECT_EQ(write("post", "p", post_flags), 0);
                auto later = contents(all);
                EXPECT_TRUE(as_before_or_after(sc, later, before, after, false)) << describe(later);
                std::string got;
                EXPECT_EQ(read("post", &got, post_flags), 0);
                if (HasFailure())
                    return;
            }
    }

    static std::string describe(const std::map<std::string, std::string> &m)
    {
        std::string s;
        for (const auto &kv : m)
            s += kv.first + "=" + kv.second.substr(0, 12) + " ";
        return s;
    }

    int counter_ = 0;
};

// Each scenario of the shared table (test_scenarios.cpp), cut at every
// flash operation of its write.
class PowerCutAt : public PowerCut, public ::testing::WithParamInterface<size_t> {};

TEST_P(PowerCutAt, EveryOperation) { run(write_scenarios()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutAt,
                         ::testing::Range(size_t(0), write_scenarios().size()), scenario_name);

// A cut while the user compaction writes its first page loses only the
// blocks that lie in that page: the blocks wholly behind it survive, also
// through the next user write.
TEST_F(PowerCut, UserCompactionCutInTheFirstPage)
{
    ASSERT_EQ(write("cfg", "c"), 0);
    for (const char *u : {"u1", "u2", "u3", "u4"})
        ASSERT_EQ(write(u, std::string(1500, u[1]), CAL_FLAG_USER), 0);
    for (uint32_t i = 4; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("u5", "u5-" + std::to_string(i), CAL_FLAG_USER), 0);
    const std::string image = flash(0, geo.blocks * geo.erase);
    for (uint32_t bytes : {36u, 1000u}) {
        SCOPED_TRACE("first page cut after " + std::to_string(bytes) + " bytes");
        prepare(geo);
        poke(0, image);
        // The write compacts: u1..u4 at 0, 1536, 3072, 4608.
        EXPECT_NE(write_cut_in_its_last_operation(*this, "u5", "u5-new", CAL_FLAG_USER, bytes), 0);
        disarm();
        reboot();
        for (int round = 0; round < 2; round++) {
            std::string got;
            EXPECT_EQ(read("u3", &got, CAL_FLAG_USER), 0);
            EXPECT_EQ(got, std::string(1500, '3'));
            EXPECT_EQ(read("u4", &got, CAL_FLAG_USER), 0);
            EXPECT_EQ(got, std::string(1500, '4'));
            EXPECT_EQ(read("u5", &got, CAL_FLAG_USER), 0);
            EXPECT_EQ(got, "u5-new");
            if (round == 0) {
                EXPECT_EQ(write("post", "p", CAL_FLAG_USER), 0);
            }
        }
    }
}

// The same with the first block reaching into the second page and the
// run ending in it: the torn first block is no write cut short at the end
// of the area, since blocks of its run follow it in its last page.
TEST_F(PowerCut, UserCompactionCutInTheFirstPageOfAShortRun)
{
    ASSERT_EQ(write("u1", std::string(2500, '1'), CAL_FLAG_USER), 0);  // pages 0 and 1
    ASSERT_EQ(write("u2", "u2-v0", CAL_FLAG_USER), 0);
    for (uint32_t i = 3; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("u3", "u3-" + std::to_string(i), CAL_FLAG_USER), 0);
    // Compacts: u1 at 0, u2 and u3 in page 1.
    EXPECT_NE(write_cut_in_its_last_operation(*this, "u3", "u3-new", CAL_FLAG_USER, 1000), 0);
    disarm();
    reboot();
    std::string got;
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-v0");
    EXPECT_EQ(read("u3", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u3-new");
    EXPECT_EQ(write("post", "p", CAL_FLAG_USER), 0);
    EXPECT_EQ(read("u2", &got, CAL_FLAG_USER), 0);
    EXPECT_EQ(got, "u2-v0");
}

// The same with the block behind the torn first page lying inside the
// second page, behind the tail of a block that reaches over the boundary,
// and nothing behind it: the tail at the page boundary is no write cut
// short, since a block of the run follows it in that page. Nor is a tail
// that reads as an erased header position (data of 0xFF bytes) the end
// of the data, since the rest of its page is written.
TEST_F(PowerCut, UserCompactionCutInTheFirstPageBeforeABlockInsideTheSecond)
{
    for (char fill : {'2', '\xff'}) {
        SCOPED_TRACE(int(uint8_t(fill)));
        prepare(geo);
        ASSERT_EQ(write("u1", std::string(1000, '1'), CAL_FLAG_USER), 0);
        ASSERT_EQ(write("u2", std::string(1500, fill), CAL_FLAG_USER), 0);
        for (uint32_t i = 2; i < 2 * geo.erase / geo.page; i++)
            ASSERT_EQ(write("u3", "u3-" + std::to_string(i), CAL_FLAG_USER), 0);
        // Compacts: u1 at 0, u2 at 1036 (into the second page), u3 at 2572.
        EXPECT_NE(write_cut_in_its_last_operation(*this, "u3", "u3-new", CAL_FLAG_USER, 500), 0);
        disarm();
        reboot();
        for (int round = 0; round < 2; round++) {
            std::string got;
            EXPECT_EQ(read("u3", &got, CAL_FLAG_USER), 0);
            EXPECT_EQ(got, "u3-new");
            if (round == 0) {
                EXPECT_EQ(write("post", "p", CAL_FLAG_USER), 0);
            }
        }
    }
}

// A compaction whose run reaches a few bytes into the second page, cut in
// its first page: the damage there still condemns the half, also when the
// walk ends at the run's remnant in the second page as a write cut short.
TEST_F(PowerCut, CompactionCutWithARemnantInTheSecondPage)
{
    for (uint32_t i = 0; i < 2 * geo.erase / geo.page; i++)
        ASSERT_EQ(write("a", std::string(1980, char('a' + i))), 0);  // 2016 bytes in a run
    const std::string last(1980, char('a' + 2 * geo.erase / geo.page - 1));
    reboot();
    arm("mtd.powercut=4");  // two erases, the second page, then the first
    arm("mtd.powercut.bytes=1000");
    EXPECT_EQ(write("n", "n0"), -1);  // n's header at 2016 reaches into the second page
    disarm();
    reboot();
    std::string got;
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, last);
    EXPECT_EQ(write("n", "n1"), 0);
    EXPECT_EQ(read("a", &got), 0);
    EXPECT_EQ(got, last);
}

// A compaction writes its first page last: cut at its last operation but
// one, the destination's first page is still erased and the old half
// stays the chosen one.
TEST_F(PowerCut, CompactionWritesTheFirstPageLast)
{
    const uint32_t half = 2 * geo.erase;
    ASSERT_EQ(write("a", std::string(1500, 'a')), 0);
    ASSERT_EQ(write("b", std::string(1500, 'b')), 0);
    fill_half("c");
    const std::string image = flash(0, geo.blocks * geo.erase);
    reboot();
    ASSERT_EQ(write("b", std::string(1500, 'B')), 0);
    const long operations = ks_sim::mtd_operations();
    ASSERT_GE(operations, 5);  // two erases, at least two pages, the seal
    prepare(geo);
    poke(0, image);
    arm("mtd.powercut=" + std::to_string(operations - 2));  // the first page
    arm("mtd.powercut.bytes=2047");
    EXPECT_NE(write("b", std::string(1500, 'B')), 0);
    EXPECT_EQ(flash(half, geo.page), std::string(geo.page, '\xff'));
    EXPECT_NE(flash(half + geo.page, 4), "\xff\xff\xff\xff");
    disarm();
    reboot();
    std::string got;
    EXPECT_EQ(read("b", &got), 0);
    EXPECT_EQ(got, std::string(1500, 'b'));
}

}  // namespace
}  // namespace cal_test
