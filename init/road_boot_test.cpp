// Whole boots of the signed sample device whose image leads the boot off
// its road: a FIFO where the C library looks for the time zone of the
// system log's stamps, a "/proc" that is a symbolic link into the "/var"
// volume, and a file named with -s that is a link to another file. Every
// boot reaches its decision within the time bound and writes nothing
// through a link.
#include "init/signed_sample_test_support.h"
#include "sim/testing/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string INIT = KS_INIT_PATH;
// A boot of the sample takes well under a second; one that waits is killed.
const std::string BOUND = "timeout -s KILL 20 ";

class BootRoad : public signed_sample::Fixture {
protected:
    struct boot {
        int status = -1;
        std::string output;
        boot_summary done;
    };

    boot run_boot(const std::string &before, const std::string &arguments = "") const
    {
        boot b;
        auto r = d->shell(before + "exec " + BOUND + KS_BOOT_PREFIX " " + INIT + arguments);
        b.status = r.status;
        b.output = r.output;
        b.done = read_summary(*d);
        return b;
    }

    // The host path of a file of the "var" volume.
    std::string volume_path(const std::string &relative) const
    {
        return d->mounted_host_path("/var/" + relative);
    }
};

// A library error (the changed vdata file, a flash that cannot be opened)
// is reported to the system log; the C library's stamp of that line must
// not open the zone file of the image, where a FIFO waits for a writer.
// TZ naming a zone file of the image changes nothing.
TEST_F(BootRoad, LibraryReportsNeverOpenTheZoneFile)
{
    struct row {
        const char *name;
        const char *fault;
        const char *tz;
        unsigned bits;
    } rows[] = {
        {"vdata changed", nullptr, nullptr, 0x01},
        {"vdata changed, TZ naming a zone", nullptr, "Europe/Helsinki", 0x01},
        {"flash cannot be opened", "mtd.open", nullptr, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        ASSERT_EQ(mkfifo(d->host_path("/etc/localtime").c_str(), 0644), 0);
        ASSERT_EQ(mkdir(d->host_path("/usr/share").c_str(), 0755), 0);
        if (r.fault)
            d->arm_fault(r.fault);
        else
            d->write_file("/etc/tarvo_vdata", d->read_file("/etc/tarvo_vdata") + "\n");
        std::string before = r.tz ? std::string("export TZ=") + r.tz + "; " : "";
        boot b = run_boot(before);
        EXPECT_EQ(b.status, 0) << (b.status == 137 ? "waited on the zone file\n" : "") << b.output;
        ASSERT_TRUE(b.done.decided) << b.output;
        if (r.bits != 0) {
            EXPECT_EQ(b.done.bits, r.bits) << b.done.line;
        }
    }
}

// "/proc" a link to "var/p", where a procfs is mounted before the boot:
// the boot must not take it for its procfs, since the mount of "/var"
// hides it and every "/proc/..." path then names a file of the volume. The
// volume holds a FIFO at "p/mtd" (the flash table the configuration area
// reads after that mount) and a status file of its own. The boot decides,
// without waiting and without mounting through the link.
TEST_F(BootRoad, ProcAsALinkIntoVarIsNoProcfs)
{
#if defined(__SANITIZE_ADDRESS__)
    // In the sanitizer build the simulator's library, preloaded into every
    // program of the sandbox, brings the sanitizer's run time, which reads
    // "/proc/self/maps" as each program starts: once "/proc" is a link to
    // the volume's files, not even the shell's commands before the boot
    // can start.
    GTEST_SKIP() << "the sanitizer's run time needs a procfs at /proc";
#endif
    ASSERT_EQ(system(("mkdir -p '" + volume_path("p/self") + "'").c_str()), 0);
    ASSERT_EQ(mkfifo(volume_path("p/mtd").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(volume_path("p/cpuinfo").c_str(), 0644), 0);
    d->write_file(ks_sim::testing::var_volume_path("/var/p/self/status"),
                  "Name:\tfake\nUid:\t0\t0\t0\t0\n");
    // The sandbox's procfs moves to the link's target, its trigger and
    // settings still covered.
    const std::string before =
        "mkdir -p /var/p && mount --move /proc /var/p && rmdir /proc && ln -s var/p /proc && ";
    boot b = run_boot(before);
    EXPECT_EQ(b.status, 0) << (b.status == 137 ? "waited on a file of the volume\n" : "")
                           << b.output;
    EXPECT_TRUE(b.done.decided) << b.output;
    for (const std::string &m : d->run_records("mounts"))
        EXPECT_EQ(m.find(" /proc proc "), std::string::npos) << "mounted through the link: " << m;
}

// -s names a link to another file of the device: the records never reach
// that file. The first writing of the hash entries fails (0x10).
TEST_F(BootRoad, HashFileNamedWithSIsNeverALink)
{
    d->write_file("/etc/victim", "precious\n");
    ASSERT_EQ(symlink("/etc/victim", d->host_path("/etc/hl.txt").c_str()), 0);
    boot b = run_boot("", " -s /etc/hl.txt");
    EXPECT_EQ(b.status, 0) << b.output;
    EXPECT_EQ(d->read_file("/etc/victim"), "precious\n");
    ASSERT_TRUE(b.done.decided) << b.output;
    EXPECT_EQ(b.done.bits, 0x10u) << b.done.line;

    // A regular file there takes them.
    SetUp();
    d->write_file("/etc/hl.txt", "");
    b = run_boot("", " -s /etc/hl.txt");
    EXPECT_EQ(b.done.bits, 0u) << b.done.line;
    EXPECT_FALSE(d->read_file("/etc/hl.txt").empty());
}

}  // namespace
