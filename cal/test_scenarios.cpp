#include "cal/test_scenarios.h"

#include <algorithm>

namespace cal_test {

void fill_half(Flash &t, const std::string &name, int &counter, uint32_t pages_left)
{
    for (;;) {
        cal_context *ctx;
        ASSERT_EQ(cal_init_ro(&ctx), 0);
        cal_area *cur = &ctx->config[ctx->current];
        bool full = cur->empty_start + (pages_left + 1) * t.geo.page > cal_area_size(ctx, cur);
        cal_release(ctx);
        if (full)
            return;
        ASSERT_EQ(t.write(name, name + std::to_string(counter++)), 0);
    }
}

void rewrite_until_compactions(Flash &t, const std::string &name, size_t length, int &counter,
                               int compactions)
{
    int current = -1;
    for (int seen = 0;;) {
        cal_context *ctx;
        ASSERT_EQ(cal_init_ro(&ctx), 0);
        const int now = ctx->current;
        cal_release(ctx);
        if (current >= 0 && now != current && ++seen == compactions)
            return;
        current = now;
        std::string value = name + std::to_string(counter++);
        value.resize(std::max(length, value.size()), '.');
        ASSERT_EQ(t.write(name, value), 0);
    }
}

const std::vector<write_scenario> &write_scenarios()
{
    static const std::vector<write_scenario> table = {
        {"AppendedVersion", "new version of a block", false,
         [](Flash &t) {
             ASSERT_EQ(t.write("a", "a0"), 0);
             ASSERT_EQ(t.write("b", "b0"), 0);
             ASSERT_EQ(t.write("c", "c0"), 0);
         },
         {"b", 0},
         std::string(300, 'B'),
         {{"a", 0}, {"c", 0}}},
        {"AppendedNewBlock", "a new block", false,
         [](Flash &t) {
             ASSERT_EQ(t.write("a", "a0"), 0);
             ASSERT_EQ(t.write("b", "b0"), 0);
         },
         {"z", 0},
         "zz",
         {{"a", 0}, {"b", 0}}},
        {"FirstWriteToErasedFlash", "first write", false, [](Flash &) {}, {"a", 0}, "first", {}},
        {"CompactionOfOnePage", "compaction into one page", false,
         [](Flash &t) {
             int n = 0;
             ASSERT_EQ(t.write("a", "a0"), 0);
             ASSERT_EQ(t.write("b", "b0"), 0);
             fill_half(t, "c", n);
         },
         {"c", 0},
         "c-new",
         {{"a", 0}, {"b", 0}}},
        {"CompactionOfSeveralPages", "compaction into several pages", false,
         [](Flash &t) {
             int n = 0;
             ASSERT_EQ(t.write("a", std::string(1500, 'a')), 0);
             ASSERT_EQ(t.write("b", std::string(1500, 'b')), 0);
             ASSERT_EQ(t.write("c", std::string(1500, 'c')), 0);
             fill_half(t, "d", n);
         },
         {"b", 0},
         std::string(1500, 'B'),
         {{"a", 0}, {"c", 0}, {"d", 0}}},
        {"CompactionBackIntoTheFirstHalf", "second compaction", false,
         [](Flash &t) {
             int n = 0;
             ASSERT_EQ(t.write("a", "a0"), 0);
             ASSERT_EQ(t.write("b", std::string(700, 'b')), 0);
             fill_half(t, "c", n);
             ASSERT_EQ(t.write("c", "moved"), 0);  // into config2
             fill_half(t, "c", n);
         },
         {"a", 0},
         "a-new",
         {{"b", 0}, {"c", 0}}},
        // The write takes the last page of the half: the next write
        // compacts, back into the first half, which holds a copy of b's
        // data (b's header is the first page's last).
        {"AppendFillingTheHalf", "append into the last page of a half", false,
         [](Flash &t) {
             int n = 0;
             ASSERT_EQ(t.write("a", "a0"), 0);
             ASSERT_EQ(t.write("b", std::string(2100, 'b')), 0);
             fill_half(t, "c", n);
             ASSERT_EQ(t.write("c", "moved"), 0);  // into config2: a, b from 40, c in page 1
             fill_half(t, "c", n, 1);
         },
         {"a", 0},
         "a-new",
         {{"b", 0}, {"c", 0}}},
        // Left out of the compaction (its page unreadable), the last c
        // makes the run end at the end of config2's second page, where the
        // next write lies right behind it, with no erased gap between.
        {"CompactionEndingAtAPageEnd", "compaction whose run may end at a page end", false,
         [](Flash &t) {
             int n = 10;  // c's values all three bytes long
             ASSERT_EQ(t.write("a", std::string(2100, 'a')), 0);
             ASSERT_EQ(t.write("r", "r0"), 0);
             fill_half(t, "c", n);
         },
         {"b", 0},
         std::string(1884, 'b'),
         {{"a", 0}, {"r", 0}, {"c", 0}}},
        {"WriteOnceBlockInTheOtpRegion", "write-once block", true,
         [](Flash &t) {
             ASSERT_EQ(t.write("cfg", "c"), 0);
             ASSERT_EQ(t.write("w1", "one", CAL_FLAG_WRITE_ONCE), 0);
         },
         {"w2", CAL_FLAG_WRITE_ONCE},
         "two",
         {{"cfg", 0}, {"w1", CAL_FLAG_WRITE_ONCE}}},
        {"UserAppend", "user block", false,
         [](Flash &t) {
             ASSERT_EQ(t.write("cfg", "c"), 0);
             ASSERT_EQ(t.write("u1", "one", CAL_FLAG_USER), 0);
             ASSERT_EQ(t.write("u2", "two", CAL_FLAG_USER), 0);
         },
         {"u2", CAL_FLAG_USER},
         "two-new",
         {{"cfg", 0}, {"u1", CAL_FLAG_USER}}},
        {"UserCompaction", "user area compacted in place", false,
         [](Flash &t) {
             ASSERT_EQ(t.write("cfg", "c"), 0);
             ASSERT_EQ(t.write("u1", std::string(1500, '1'), CAL_FLAG_USER), 0);
             ASSERT_EQ(t.write("u2", std::string(1500, '2'), CAL_FLAG_USER), 0);
             for (uint32_t i = 2; i < 2 * t.geo.erase / t.geo.page; i++)
                 ASSERT_EQ(t.write("u3", "u3-" + std::to_string(i), CAL_FLAG_USER), 0);
         },
         {"u3", CAL_FLAG_USER},
         "u3-new",
         {{"cfg", 0}, {"u1", CAL_FLAG_USER}, {"u2", CAL_FLAG_USER}},
         true},
        // The current half's first page holds nothing but the start of a
        // long first block: which half is newer rests on a header whose
        // page also holds only that block's data.
        {"FirstPageHoldsTheStartOfALongBlock", "append behind a long first block", false,
         [](Flash &t) {
             ASSERT_EQ(t.write("a", std::string(5000, 'a')), 0);
             ASSERT_EQ(t.write("b", "b0"), 0);
             ASSERT_EQ(t.write("c", "c0"), 0);
         },
         {"c", 0},
         "c1",
         {{"a", 0}, {"b", 0}}},
        {"CompactionBehindALongFirstBlock", "compaction whose first block spans pages", false,
         [](Flash &t) {
             int n = 0;
             ASSERT_EQ(t.write("a", std::string(5000, 'a')), 0);
             ASSERT_EQ(t.write("b", "b0"), 0);
             fill_half(t, "c", n);
         },
         {"c", 0},
         "c-new",
         {{"a", 0}, {"b", 0}}},
        // Two long blocks and a small one rewritten until the second
        // compaction, then once more: both halves hold runs that reach
        // (nearly) to their end, and every further write compacts.
        {"BothHalvesFull", "write into two full halves", false,
         [](Flash &t) {
             int n = 0;
             ASSERT_EQ(t.write("a", std::string(14000, 'a')), 0);
             ASSERT_EQ(t.write("b", std::string(14000, 'b')), 0);
             rewrite_until_compactions(t, "c", 1024, n, 2);
             std::string more = "c-more";
             more.resize(1024, '+');
             ASSERT_EQ(t.write("c", more), 0);
         },
         {"c", 0},
         "c-last",
         {{"a", 0}, {"b", 0}}},
        // Compactions whose runs end in the half's last page (no room for
        // anything behind them) and at its very last byte.
        {"BlocksPackedToTheEndOfAHalf", "compaction filling the half to its last byte", false,
         [](Flash &t) {
             // 36 + 16000 and 36 + 16652 bytes: 32724, the half's size
             // less the 44 bytes of the loops' own small block, which a
             // later compaction packs behind them to the half's last byte.
             ASSERT_EQ(t.write("a", std::string(16000, 'a')), 0);
             ASSERT_EQ(t.write("b", std::string(16652, 'b')), 0);  // compacts
         },
         {"a", 0},
         std::string(16000, 'A'),
         {{"b", 0}}},
        // Write-once and configuration blocks of one name side by side:
        // a read with flags 0 finds the write-once block.
        {"WriteOnceBesideConfiguration", "write-once block of a configuration block's name",
         false,
         [](Flash &t) {
             ASSERT_EQ(t.write("k", "k0"), 0);
             ASSERT_EQ(t.write("k", "k1"), 0);
             ASSERT_EQ(t.write("x", "x0"), 0);
         },
         {"k", CAL_FLAG_WRITE_ONCE},
         "once",
         {{"k", 0}, {"x", 0}}},
        {"WriteOnceBesideConfigurationInTheOtpRegion",
         "write-once block in the OTP region of a configuration block's name", true,
         [](Flash &t) {
             ASSERT_EQ(t.write("k", "k0"), 0);
             ASSERT_EQ(t.write("k", "k1"), 0);
             ASSERT_EQ(t.write("x", "x0"), 0);
         },
         {"k", CAL_FLAG_WRITE_ONCE},
         "once",
         {{"k", 0}, {"x", 0}}},
        {"ConfigurationBesideWriteOnce", "configuration block of a write-once block's name",
         false,
         [](Flash &t) {
             ASSERT_EQ(t.write("k", "once", CAL_FLAG_WRITE_ONCE), 0);
             ASSERT_EQ(t.write("k", "k0"), 0);
             ASSERT_EQ(t.write("x", "x0"), 0);
         },
         {"k", 0},
         "k1",
         {{"k", CAL_FLAG_WRITE_ONCE}, {"x", 0}}},
        {"CompactionWithWriteOnceBlocks", "compaction of configuration and write-once blocks",
         false,
         [](Flash &t) {
             int n = 0;
             ASSERT_EQ(t.write("k", "k0"), 0);
             ASSERT_EQ(t.write("k", "once", CAL_FLAG_WRITE_ONCE), 0);
             ASSERT_EQ(t.write("w", std::string(900, 'w'), CAL_FLAG_WRITE_ONCE), 0);
             fill_half(t, "c", n);
         },
         {"k", 0},
         "k-new",
         {{"k", CAL_FLAG_WRITE_ONCE}, {"w", CAL_FLAG_WRITE_ONCE}, {"c", 0}}},
        {"ConfigurationBesideWriteOnceInTheOtpRegion",
         "configuration block of the name of a write-once block in the OTP region", true,
         [](Flash &t) {
             ASSERT_EQ(t.write("k", "once", CAL_FLAG_WRITE_ONCE), 0);
             ASSERT_EQ(t.write("k", "k0"), 0);
             ASSERT_EQ(t.write("x", "x0"), 0);
         },
         {"k", 0},
         "k1",
         {{"k", CAL_FLAG_WRITE_ONCE}, {"x", 0}}},
        // User blocks that take several pages each.
        {"UserAppendOverSeveralPages", "user block over several pages", false,
         [](Flash &t) {
             ASSERT_EQ(t.write("cfg", "c"), 0);
             ASSERT_EQ(t.write("u1", std::string(5000, '1'), CAL_FLAG_USER), 0);
             ASSERT_EQ(t.write("u2", std::string(3000, '2'), CAL_FLAG_USER), 0);
         },
         {"u2", CAL_FLAG_USER},
         std::string(3000, 'T'),
         {{"cfg", 0}, {"u1", CAL_FLAG_USER}}},
        {"UserCompactionOverSeveralPages", "user area of blocks over several pages compacted",
         false,
         [](Flash &t) {
             ASSERT_EQ(t.write("cfg", "c"), 0);
             ASSERT_EQ(t.write("u1", std::string(5000, '1'), CAL_FLAG_USER), 0);
             for (char v = 'a'; v < 'a' + 6; v++)  // 6144 + 6 * 4096 bytes
                 ASSERT_EQ(t.write("u2", std::string(3000, v), CAL_FLAG_USER), 0);
         },
         {"u2", CAL_FLAG_USER},
         std::string(3000, 'N'),
         {{"cfg", 0}, {"u1", CAL_FLAG_USER}},
         true},
    };
    return table;
}

const std::vector<std::string> *read_history(
    const std::map<std::pair<std::string, int>, std::vector<std::string>> &history,
    const named &block)
{
    auto it = history.end();
    if (block.flags == 0)
        it = history.find({block.name, CAL_FLAG_WRITE_ONCE});
    if (it == history.end() || it->second.empty())
        it = history.find({block.name, block.flags});
    return it == history.end() || it->second.empty() ? nullptr : &it->second;
}

std::map<std::string, std::string> expected_reads(
    const std::map<std::pair<std::string, int>, std::vector<std::string>> &history,
    const std::vector<named> &blocks)
{
    std::map<std::string, std::string> out;
    for (const named &b : blocks) {
        const std::vector<std::string> *values = read_history(history, b);
        out[b.name + "/" + std::to_string(b.flags)] = values ? values->back() : "-2";
    }
    return out;
}

std::string scenario_name(const ::testing::TestParamInfo<size_t> &info)
{
    return write_scenarios()[info.param].id;
}

}  // namespace cal_test
