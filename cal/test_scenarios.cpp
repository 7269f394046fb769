#include "cal/test_scenarios.h"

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
    };
    return table;
}

std::string scenario_name(const ::testing::TestParamInfo<size_t> &info)
{
    return write_scenarios()[info.param].id;
}

}  // namespace cal_test
