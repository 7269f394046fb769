// The judging of the growth benchmarks: what a bound prints and when it
// holds.
#include "bench/bench_growth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Output of one call, standard output and standard error apart.
struct captured {
    // The bound's verdict, as the called function returned it.
    bool held;
    std::string out, err;
};

// Both streams are captured before fn runs. Standard output is read back before standard error, so
// each string holds only what its own stream received during fn.
template <class F> captured capture(F fn)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool held = fn();
    captured c{held, testing::internal::GetCapturedStdout(), ""};
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Sets a variable, or unsets it when value is null, for one scope. The destructor always unsets it
// and does not restore any value it had before.
struct scoped_env {
    scoped_env(const char *name, const char *value) : name(name)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env() { unsetenv(name); }
    const char *name;
};

// At five digits 1.500004 and 1.5 both print "1.5", and so do six. Seven gives "1.500004". Equal
// values stop at once, and 1234.5678 rounds to "1234.6".
TEST(BenchGrowthTest, AValueIsPrintedWithTheDigitsThatTellItFromItsLimit)
{
    const struct {
        double value, limit;
        const char *text;
    } cases[] = {
        {1.5003, 1.5, "1.5003 (limit 1.5)"},
        {1.500004, 1.5, "1.500004 (limit 1.5)"},
        {1.2, 1.5, "1.2 (limit 1.5)"},
        {1.5, 1.5, "1.5 (limit 1.5)"},
        {1234.5678, 300, "1234.6 (limit 300)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bench_growth::beside(c.value, c.limit), c.text) << c.value;
}

TEST(BenchGrowthTest, AMissedBoundSaysSoOnBothStreams)
{
    // 1.5003 is above its limit of 1.5, so the bound fails. The same line goes to standard output
    // as OVER and to standard error after "bound missed".
    captured over = capture([] { return bench_growth::report_ratio("x", 1.5003, 1.5); });
    EXPECT_FALSE(over.held);
    EXPECT_EQ(over.out, "x: ratio 1.5003 (limit 1.5): OVER\n");
    EXPECT_EQ(over.err, "bound missed: x: ratio 1.5003 (limit 1.5)\n");

    // A value equal to its limit holds, because the test is value <= limit.
    captured within = capture([] { return bench_growth::report_ratio("x", 1.5, 1.5); });
    EXPECT_TRUE(within.held);
    EXPECT_EQ(within.err, "");
}

// The work is held to its floor's growth, not to a fixed exponent: a
// work that grows as its floor does holds however steeply both grow.
TEST(BenchGrowthTest, GrowthIsJudgedAgainstTheFloorsGrowth)
{
    const struct {
        bench_growth::pair_time lo, hi;
        bool held;
    } cases[] = {
        {{1e-3, 1e-3}, {1.6, 1.5}, true},    // both steeper than linear (load, caches)
        {{1e-3, 1e-3}, {1.0, 0.5}, true},    // twice the floor's growth
        {{1e-3, 1e-3}, {1.1, 0.5}, false},   // more than twice
        {{1e-3, 1e-3}, {1000, 1}, false},    // quadratic against a linear floor
    };
    for (const auto &c : cases) {
        // With limit 2: 1600/1500 gives about 1.07 and holds, 1000/500 is exactly 2 and holds,
        // 1100/500 is 2.2, and a work growth of 10^6 against the floor's 1000 is 1000.
        captured r = capture([&] { return bench_growth::hold_growth("g", 1e3, c.lo, 1e6, c.hi, 2); });
        EXPECT_EQ(r.held, c.held) << r.out;
    }
}

TEST(BenchGrowthTest, ALimitCanBeTightenedFromOutsideForAllBoundsOrByName)
{
    // Ratio 1. The scale 0.0001 turns limit 2 into 0.0002, so both names fail until
    // KS_BENCH_LIMIT_ONLY narrows the scaling to names containing "hash".
    const bench_growth::pair_time t{1.0, 1.0};
    {
        scoped_env scale("KS_BENCH_LIMIT_SCALE", "0.0001");
        EXPECT_FALSE(capture([&] { return bench_growth::hold_ratio("hash list", t, 2); }).held);
        EXPECT_FALSE(capture([&] { return bench_growth::hold_ratio("store", t, 2); }).held);
        scoped_env only("KS_BENCH_LIMIT_ONLY", "hash");
        EXPECT_FALSE(capture([&] { return bench_growth::hold_ratio("hash list", t, 2); }).held);
        EXPECT_TRUE(capture([&] { return bench_growth::hold_ratio("store", t, 2); }).held);
    }
    // Both scoped variables are gone here, so limit 2 applies again.
    EXPECT_TRUE(capture([&] { return bench_growth::hold_ratio("hash list", t, 2); }).held);
}

TEST(BenchGrowthTest, AlternateRunsWorkAndFloorByTurnsAndKeepsTheLeastOfEach)
{
    std::string order;
    // The least of each is work 1 and floor 4.
    double work[] = {3, 1, 2}, floor[] = {5, 6, 4};
    int w = 0, f = 0;
    auto t = bench_growth::alternate(
        3, [&] { order += 'w'; return work[w++]; }, [&] { order += 'f'; return floor[f++]; });
    EXPECT_EQ(order, "wfwfwf");
    EXPECT_EQ(t.work, 1);
    EXPECT_EQ(t.floor, 4);

    // The second work returns -1, so that turn's floor never runs and the whole result is {-1,
    // -1}.
    int calls = 0;
    auto failed = bench_growth::alternate(
        3, [&] { return ++calls == 2 ? -1.0 : 1.0; }, [] { return 1.0; });
    EXPECT_FALSE(failed.ok());
}

}  // namespace
