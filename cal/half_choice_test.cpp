// The half choice table on real images: each row's first headers set up
// on the simulated flash, the row the set-up reports, and what reads.
#include "cal/half_table.h"
#include "cal/test_flash.h"

#include <functional>

namespace cal_test {
namespace {

using HalfChoice = Flash;

// A block's bytes with two bytes of its header changed: damaged beyond
// the repair of one byte.
std::string damaged(std::string block)
{
    block[8] = char(block[8] ^ 0x10);
    block[33] = char(block[33] ^ 0x01);
    return block;
}

TEST_F(HalfChoice, EachRowOnTheFlash)
{
    const uint32_t half = 2 * geo.erase, page = geo.page;
    struct row {
        const char *what;
        int row;
        std::function<void(Flash &)> image;
        std::map<std::string, std::string> reads;  // "" for not found
    } rows[] = {
        {"both valid, config2 newer", 1,
         [=](Flash &t) {
             t.poke(0, block_bytes("a", "a1", 3));
             t.poke(half, block_bytes("a", "a2", 4));
         },
         {{"a", "a2"}}},
        {"both valid, config1 newer across the wrap", 1,
         [=](Flash &t) {
             t.poke(0, block_bytes("a", "a1", 2));
             t.poke(half, block_bytes("a", "a2", 250));
         },
         {{"a", "a1"}}},
        {"config2 erased", 2, [=](Flash &t) { t.poke(0, block_bytes("a", "a1", 0)); },
         {{"a", "a1"}}},
        {"config1 damaged", 3,
         [=](Flash &t) {
             t.poke(0, damaged(block_bytes("a", "old", 0)));
             t.poke(half, block_bytes("a", "a2", 1));
         },
         {{"a", "a2"}}},
        {"config2 unreadable", 4,
         [=](Flash &t) {
             t.poke(0, block_bytes("a", "a1", 1));
             t.poke(half, block_bytes("a", "old", 0));
             t.arm("mtd.unreadable=" + std::to_string(half + 1));
         },
         {{"a", "a1"}}},
        {"config1 damaged beside an erased config2", 5,
         [=](Flash &t) {
             t.poke(0, damaged(block_bytes("a", "a1", 0)));
             t.poke(page, block_bytes("b", "b1", 0));
         },
         {{"b", "b1"}, {"a", ""}}},
        {"config2 damaged, config1 unreadable with an empty rest", 6,
         [=](Flash &t) {
             t.poke(0, block_bytes("x", "x", 0));
             t.poke(half, damaged(block_bytes("a", "a1", 0)));
             t.poke(half + page, block_bytes("b", "b1", 0));
             t.arm("mtd.unreadable=1");
         },
         {{"b", "b1"}, {"x", ""}}},
        {"config1 unreadable beside an erased config2", 7,
         [=](Flash &t) {
             t.poke(0, block_bytes("a", "a1", 0));
             t.poke(page, block_bytes("b", "b1", 0));
             t.arm("mtd.unreadable=1");
         },
         {{"b", "b1"}}},
        {"both damaged", 8,
         [=](Flash &t) {
             t.poke(0, damaged(block_bytes("a", "a1", 0)));
             t.poke(half, damaged(block_bytes("a", "a2", 1)));
             t.poke(half + page, block_bytes("b", "b1", 0));
         },
         {{"a", ""}, {"b", ""}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        prepare(geo);
        r.image(*this);
        debugs.clear();
        for (const auto &want : r.reads) {
            std::string got;
            const int rc = read(want.first, &got);
            if (want.second.empty())
                EXPECT_NE(rc, 0) << want.first << " reads '" << got << "'";
            else
                EXPECT_TRUE(rc == 0 && got == want.second) << want.first << ": " << rc;
        }
        EXPECT_TRUE(has_debug("half choice: row " + std::to_string(r.row) + ": " +
                              cal_half_row_text(r.row)));
        disarm();
    }
}

// Neither half holds a run: the first write starts config1 anew and clears
// config2's damaged first header, so that what lies behind it is never
// read; the next set-up takes config1 by the second row.
TEST_F(HalfChoice, FirstWriteAfterTheLastRowStartsConfig1)
{
    const uint32_t half = 2 * geo.erase;
    poke(0, damaged(block_bytes("a", "a1", 0)));
    poke(half, damaged(block_bytes("a", "a2", 1)));
    ASSERT_EQ(write("c", "c0"), 0);
    EXPECT_EQ(flash(half, 4), std::string(4, '\0'));
    debugs.clear();
    std::string got;
    EXPECT_EQ(read("c", &got), 0);
    EXPECT_EQ(got, "c0");
    EXPECT_TRUE(has_debug(std::string("half choice: row 2: ") + cal_half_row_text(2)));
}

}  // namespace
}  // namespace cal_test
