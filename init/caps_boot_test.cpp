// Every file the boot reads has a cap, and the cap bounds what the file
// can cost: boots of the signed sample device with each file just under
// its cap (a sparse file: the device's own content, then zeros) and, for
// the files read line by line, with as many short lines as fit under the
// cap. Each boot must decide within the sweep's 10 s and stay under
// 32 MiB of memory (the largest process of the run; the sample boot peaks
// near 9 MiB), with the malfunction bits the changed file gives. A file
// one byte over its cap is refused as a file that cannot be read; an
// "/etc/init.conf" over its cap is a changed one.
#include "init/signed_sample_test_support.h"
#include "support/tarvo_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using ks_sim::testing::device;

const std::string INIT = KS_INIT_PATH;
constexpr long MEMORY_BOUND_KB = 32 * 1024;
constexpr int TIME_BOUND_S = 10;

// The caps, as docs/operating.md states them.
constexpr off_t MiB = off_t(1) << 20;
constexpr off_t REFHASHLIST_CAP = 16 * MiB;
constexpr off_t VDATA_CAP = 8 * MiB;
constexpr off_t POLICY_CAP = 1 * MiB;
constexpr off_t ACCOUNT_CAP = 2 * MiB;
constexpr off_t STORE_INDEX_CAP = 2 * MiB;
constexpr off_t JOURNAL_CAP = 4 * MiB;
constexpr off_t INIT_CONF_CAP = 1 * MiB;

struct boot {
    int status = -1;
    long peak_kb = 0;
    std::string output;
    boot_summary done;
};

std::string read_host(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The device's content of the file (if any), then zeros up to size bytes.
void sparse(const std::string &host, off_t size)
{
    std::string original = read_host(host);
    if (off_t(original.size()) > size)
        original.resize(size_t(size));
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << host;
    ASSERT_EQ(tarvo_write_fully(fd, original.data(), original.size()), original.size());
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// The device's content of the file, then the line (numbered by "%d")
// repeated until size bytes are reached.
void short_lines(const std::string &host, off_t size, const char *line)
{
    std::string text = read_host(host);
    char buf[256];
    for (int i = 0;; i++) {
        int n = std::snprintf(buf, sizeof buf, line, i % 100000);
        if (off_t(text.size()) + n > size)
            break;
        text.append(buf, size_t(n));
    }
    std::ofstream(host, std::ios::binary | std::ios::trunc) << text;
}

// An XML text of empty elements, the text whose tree costs most memory
// per byte, of size bytes.
void dense_xml(const std::string &host, off_t size)
{
    std::string text = "<?xml version=\"1.0\"?>\n<a>";
    const std::string end = "</a>\n";
    while (off_t(text.size() + 4 + end.size()) <= size)
        text += "<b/>";
    text += end;
    std::ofstream(host, std::ios::binary | std::ios::trunc) << text;
}

enum content { SPARSE, SHORT_LINES, DENSE_XML };

struct cap_case {
    const char *name;
    const char *path;
    off_t size;
    content kind;
    const char *line;  // SHORT_LINES: the line, "%d" its number
    bool rd;           // an R&D boot with "nosigcheck": the content is parsed unverified
    unsigned bits;     // the malfunction bits of the boot
};

// Boots the device under the time bound; the peak memory is that of the
// boot itself, as GNU time reports it (the test's own process, which the
// sandbox is forked from, would otherwise count too).
boot run_boot(device &d)
{
    boot b;
    auto r = d.shell("exec /usr/bin/timeout -s KILL " + std::to_string(TIME_BOUND_S) +
                     " /usr/bin/time -f 'boot-peak-kib %M' " + INIT);
    b.status = r.status;
    b.output = r.output;
    size_t at = r.output.rfind("boot-peak-kib ");
    if (at != std::string::npos)
        b.peak_kb = std::atol(r.output.c_str() + at + 14);
    else
        b.peak_kb = -1;
    b.done = read_summary(d);
    return b;
}

class Caps : public signed_sample::Fixture, public ::testing::WithParamInterface<cap_case> {};

TEST_P(Caps, JustUnderTheCapStaysBounded)
{
    const cap_case &c = GetParam();
    if (c.rd) {
        d->write_file("/.ks-sim/soc-info", "SoC Info\t: GP");
        d->write_file("/etc/tarvo/nosigcheck", "");
    }
    const std::string host = d->mounted_host_path(c.path);
    if (c.kind == SPARSE)
        sparse(host, c.size - 1);
    else if (c.kind == DENSE_XML)
        dense_xml(host, c.size - 1);
    else
        short_lines(host, c.size - 1, c.line);
    boot b = run_boot(*d);
    EXPECT_TRUE(b.done.decided) << b.output;
    EXPECT_GT(b.peak_kb, 0) << "no peak reported (is GNU time installed?)\n" << b.output;
    EXPECT_LT(b.peak_kb, MEMORY_BOUND_KB) << "peak memory";
    EXPECT_EQ(b.done.bits, c.bits) << b.done.line;
    std::printf("%s: %s, peak %ld KiB\n", c.name, b.done.line.c_str(), b.peak_kb);
}

const cap_case CASES[] = {
    {"RefhashlistSparse", "/etc/refhashlist", REFHASHLIST_CAP, SPARSE, nullptr, false, 0x04},
    // Without signature checking the list is parsed: what it holds decides.
    {"RefhashlistSparseUnchecked", "/etc/refhashlist", REFHASHLIST_CAP, SPARSE, nullptr, true,
     0},
    {"RefhashlistShortLines", "/etc/refhashlist", REFHASHLIST_CAP, SHORT_LINES,
     "R 6 x%05d\n", true, 0},
    {"RefhashlistBlankLines", "/etc/refhashlist", REFHASHLIST_CAP, SHORT_LINES, "\n", true, 0},
    {"VdataSparse", "/etc/tarvo_vdata", VDATA_CAP, SPARSE, nullptr, false, 0x01},
    {"VdataShortLines", "/etc/tarvo_vdata", VDATA_CAP, SHORT_LINES,
     "0000000000000000000000000000000000000000  /%d\n", true, 0x01},
    {"PolicySparse", "/var/lib/tarvo/restok/restok.conf", POLICY_CAP, SPARSE, nullptr, false,
     0x02},
    {"PolicyShortLines", "/var/lib/tarvo/restok/restok.conf", POLICY_CAP, SHORT_LINES,
     "Provide: t%d\n", true, 0x02},
    {"PasswdShortLines", "/etc/passwd", ACCOUNT_CAP, SHORT_LINES, "u%d:x:1:1::/:\n", false, 0},
    {"GroupShortLines", "/etc/group", ACCOUNT_CAP, SHORT_LINES, "g%d:x:1:\n", false, 0},
    {"StoreIndexSparse", "/var/lib/tarvo/ps/Gs/files.tcb", STORE_INDEX_CAP, SPARSE, nullptr,
     false, 0x02},
    {"JournalSparse", "/var/lib/tarvo/dpkg-journal", JOURNAL_CAP, SPARSE, nullptr, false, 0},
    {"InitConfSparse", "/etc/init.conf", INIT_CONF_CAP, SPARSE, nullptr, false, 0x20},
};

INSTANTIATE_TEST_SUITE_P(EachFile, Caps, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// "/etc/init.conf" one byte over its cap is a changed file (0x20) however
// large it is, and is not read: a 16 GiB file decides as fast as any.
class InitConf : public signed_sample::Fixture {};

TEST_F(InitConf, OverItsCapIsChanged)
{
    for (off_t size : {INIT_CONF_CAP + 1, off_t(16) << 30}) {
        const std::string host = d->host_path("/etc/init.conf");
        std::string original = read_host(host);
        int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        boot b = run_boot(*d);
        EXPECT_TRUE(b.done.decided) << b.output;
        EXPECT_EQ(b.done.bits, 0x20u) << b.done.line;
        std::ofstream(host, std::ios::binary | std::ios::trunc) << original;
    }
}

}  // namespace
