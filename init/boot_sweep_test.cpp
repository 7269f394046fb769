// The whole-boot sweep: every file a boot of the signed sample device
// opens, stats or maps (in keepstone-init, in every library and in the C
// library itself) is taken from a record of real boots at the system-call
// level (strace inside the sandbox), one boot in each state that opens a
// different set of files: production, R&D with "nosigcheck", initrd mode,
// the malfunction screen, a library error (the vdata file changed), a
// hardware fault (the flash cannot be opened), developer mode, a dpkg
// journal, -s FILE, "/etc/tarvo/new_location" and R&D with "parse_fstab".
// The files the simulator serves in-process (its models' kernel and device
// files) are on the record as the memory files it makes for them.
//
// Each state sweeps the paths its record adds to those of the states
// before it (so the union of all records is swept), one boot per odd file:
// a FIFO, a link to a FIFO, a directory, a link to "/dev/zero", a 1 GiB
// sparse file, a file that a second process keeps cutting while the boot
// reads it, half a megabyte of empty XML elements, no file at all, the
// file grown (sparse) to just under its cap, and for the line-based inputs
// the file grown to just under its cap with many short lines. Every
// directory on the way to a swept path is made a link to itself once, and
// every kernel or device file the boot opens gets its mount point
// ("/proc", "/sys", "/dev") made a link into the "/var" volume, a FIFO at
// the file's place there: the image's own file where the boot expects the
// kernel's.
//
// Every boot must reach its decision (the "done (...)" line, or
// "/sbin/preinit" in initrd mode) within 10 s (scaled by the load: the
// sample boot of the same run against its nominal time), stay under 32 MiB
// of memory (the largest process of the run; the sample boot peaks near
// 9 MiB), and carry the malfunction bits the table gives for that path. A
// path the record shows and the table lacks is a failing row of its own: a
// new open anywhere on the boot's road shows up here.
#include "init/device_files_test_support.h"
#include "init/signed_sample_test_support.h"
#include "sim/testing/sandbox.h"
#include "support/tarvo_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ks_sim::testing::device;
using ks_sim::testing::var_volume_path;

const std::string INIT = KS_INIT_PATH;
constexpr long MEMORY_BOUND_KB = 32 * 1024;
constexpr double TIME_BOUND_S = 10;
// What the sample boot takes on an idle machine; a run whose sample boot
// takes longer is under load, and every bound of the run grows with it (at
// most threefold).
constexpr double SAMPLE_NOMINAL_S = 1.0;
constexpr double LOAD_FACTOR_MAX = 3;

const char PREINIT[] = "#!/bin/sh\necho preinit >>/sweep-preinit.ran\n";

// The states whose boots open different sets of files, in the order in
// which their records are taken: each sweeps what it adds to the ones
// before it.
enum mode {
    PRODUCTION,
    RD_NOSIGCHECK,
    INITRD,
    MALFUNCTION,    // "/etc/init.conf" changed (0x20): the malfunction screen
    VDATA_CHANGED,  // a library reports an error (0x01)
    FLASH_FAULT,    // the flash cannot be opened: no certificates
    DEVELOPER,      // developer-mode settings with an origin
    JOURNAL,        // a dpkg journal with a hash line
    SHA1_FILE,      // -s /etc/hl.txt
    NEW_LOCATION,   // "/etc/tarvo/new_location": the hash list under /var
    RD_FSTAB,       // R&D with "parse_fstab" and an "/etc/fstab"
    MODE_COUNT
};

const char *mode_name(mode m)
{
    static const char *names[] = {"Production", "RdNosigcheck", "Initrd",     "Malfunction",
                                  "VdataChanged", "FlashFault", "Developer",  "Journal",
                                  "Sha1File",   "NewLocation",  "RdFstab"};
    return names[m];
}

bool signature_checking(mode m) { return m != RD_NOSIGCHECK; }

// The odd files put at a path.
enum kind {
    FIFO,
    LINK_TO_FIFO,
    DIRECTORY,
    LINK_TO_ZERO,
    SPARSE_1GIB,
    SHRINKING,
    DENSE_XML,
    MISSING,
    UNDER_CAP,   // sparse, one byte under the path's cap
    MANY_LINES,  // short lines up to just under the cap
    KIND_COUNT
};

const char *kind_name(kind k)
{
    static const char *names[] = {"fifo",      "link to fifo", "directory", "link to /dev/zero",
                                  "1 GiB sparse", "shrinking", "dense XML", "missing",
                                  "just under the cap", "many short lines"};
    return names[k];
}

// Half a megabyte of empty elements: parsed whole, its tree would take
// fifty times its size.
std::string dense_xml()
{
    std::string text = "<?xml version=\"1.0\"?>\n<a>";
    while (text.size() < (512u << 10))
        text += "<b/>";
    return text + "</a>\n";
}

const char HASH_LIST_ENTRY[] = "<hash-list entry>";

// The device nodes of the sandbox that are real nodes of the host (bound
// over files of its fresh /dev), not the simulator's stand-ins: what the
// boot opens of them is the image's own device directory on a device, and
// each run's sandbox can put an odd file there.
const char *const REAL_NODES[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                  "/dev/urandom"};

bool real_node(const std::string &path)
{
    for (const char *n : REAL_NODES)
        if (path == n)
            return true;
    return false;
}

bool under(const std::string &path, const std::string &dir)
{
    return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// A kernel or device file: on the kernel's file systems, or one of the
// simulator's device stand-ins.
bool kernel_path(const std::string &path)
{
    return !real_node(path) && (under(path, "/proc") || under(path, "/sys") || under(path, "/dev"));
}

// The largest file the boot reads at a path (docs/operating.md, "Odd
// inputs"), 0 where it takes no cap.
uint64_t cap_of(const std::string &path)
{
    static const std::map<std::string, uint64_t> caps = {
        {"/etc/refhashlist", 16ull << 20},
        {"/var/lib/tarvo/refhashlist", 16ull << 20},
        {"/etc/tarvo_vdata", 8ull << 20},
        {"/var/lib/tarvo/dpkg-journal", 4ull << 20},
        {"/var/lib/tarvo/restok/restok.conf", 1ull << 20},
        {"/var/lib/tarvo/ps/Gs/files.tcb", 64ull << 20},
        {"/etc/passwd", 2ull << 20},
        {"/etc/group", 2ull << 20},
        {"/etc/init.conf", 1ull << 20},
        {"/etc/fstab", 64ull << 10},
        {"/etc/tarvo/logging", 4096},
        {"/etc/tarvo/enable", 4096},
        {"/etc/tarvo/enforce", 4096},
        {"/etc/tarvo/reboot_counter", 4096},
        {"/etc/tarvo/developer-mode.bin", 4096},
        {"/etc/vekk-af-init/gconf-dir/sorratouch/i18n/%gconf.xml", 1ull << 20},
    };
    auto c = caps.find(path);
    return c == caps.end() ? 0 : c->second;
}

// The short lines of a line-based input, the n-th one; and whether they go
// before the file's own text (an "/etc/fstab" is read up to its "/var"
// line).
struct line_maker {
    std::function<std::string(uint64_t)> line;
    bool before = false;
};

const line_maker *lines_of(const std::string &path)
{
    static const std::map<std::string, line_maker> makers = {
        {"/etc/passwd",
         {[](uint64_t n) {
              return "u" + std::to_string(n) + ":x:" + std::to_string(20000 + n % 40000) +
                     ":100::/:/bin/sh\n";
          },
          false}},
        {"/etc/group",
         {[](uint64_t n) { return "g" + std::to_string(n) + ":x:" + std::to_string(20000 + n % 40000) + ":\n"; },
          false}},
        // A package record each: parsed, never looked up in the kernel.
        {"/etc/refhashlist", {[](uint64_t) { return std::string("P 1 a\n"); }, false}},
        {"/var/lib/tarvo/refhashlist", {[](uint64_t) { return std::string("P 1 a\n"); }, false}},
        {"/var/lib/tarvo/restok/restok.conf",
         {[](uint64_t n) { return "Provide: t" + std::to_string(n) + "\n"; }, false}},
        {"/etc/fstab", {[](uint64_t n) { return "a" + std::to_string(n % 10) + " b c\n"; }, true}},
        {"/etc/tarvo_vdata",
         {[](uint64_t n) {
              char name[32];
              std::snprintf(name, sizeof name, "/x/%09llu\n", static_cast<unsigned long long>(n));
              return std::string(40, 'a') + "  " + name;
          },
          false}},
    };
    auto m = makers.find(path);
    return m == makers.end() ? nullptr : &m->second;
}

// What the boot must show for a path: the malfunction bits when the file
// cannot be read (every odd kind), when it is missing (only where the
// sample device has the file), and which further bits a file cut while it
// is read may give (a file read by several checks fails any of them; a
// cut file gives some of the bits of odd and cut, or none).
struct expectation {
    const char *path;  // a device path, or "<hash-list entry>"
    unsigned odd;      // bits for a file that cannot be read
    unsigned missing;  // bits for no file
    unsigned cut;      // further bits for a file cut while it is read
};

// The table: the normal boot of the sample device has no bit set. Files
// the boot only looks for (flags, optional settings) give no bit when odd,
// except the flags that change what the boot reads: "parse_fstab" makes
// the boot read "/etc/fstab", which the sample lacks (0x40), and
// "new_location" makes it look for the hash list elsewhere (0x04).
const std::vector<expectation> &table()
{
    static const std::vector<expectation> rows = {
        {"/etc/tarvo/keepstone-init.stderr", 0, 0, 0},
        {"/etc/tarvo/keepstone-init.log", 0, 0, 0},
        {"/etc/tarvo/logging", 0, 0, 0},
        {"/etc/tarvo/nosigcheck", 0, 0, 0},
        {"/etc/tarvo/noconfdatacheck", 0, 0, 0},
        {"/etc/tarvo/developer-mode.bin", 0, 0, 0},
        {"/etc/tarvo/parse_fstab", 0x40, 0, 0},
        {"/etc/tarvo/new_location", 0x04, 0, 0},
        {"/etc/tarvo/reboot_counter", 0, 0, 0},
        {"/etc/tarvo/enable", 0, 0, 0},
        {"/etc/tarvo/enforce", 0, 0, 0},
        {"/etc/tarvo_vdata", 0x01, 0x01, 0},
        {"/etc/refhashlist", 0x04, 0x04, 0},
        {HASH_LIST_ENTRY, 0, 0, 0},
        {"/etc/init.conf", 0x20, 0x20, 0},
        {"/etc/group", 0, 0, 0},
        {"/etc/passwd", 0, 0, 0},
        {"/etc/init", 0, 0, 0},
        {"/etc/init/xsession", 0, 0, 0},
        {"/etc/init/xsession/ui-startup", 0, 0, 0},
        {"/etc/init.d", 0, 0, 0},
        {"/etc/prestart", 0, 0, 0},
        {"/etc/memnotify", 0, 0, 0},
        {"/sbin/preinit", 0, 0, 0},
        {"/var/lib/tarvo/restok/restok.conf", 0x02, 0x02, 0},
        // The store index vouches for the policy and the hash list: the
        // policy's check fails first, a cut may spoil either check.
        {"/var/lib/tarvo/ps/Gs/files.tcb", 0x02, 0x02, 0x04},
        // The index's temporary name while the local signing saves it: a
        // second process writing into it spoils the index (failed checks).
        {"/var/lib/tarvo/ps/Gs/.files.tcb~", 0, 0, 0x06},
        // The store's lock file: without it the store is read all the same
        // (only a commit, the local signing, needs it).
        {"/var/lib/tarvo/ps/.locks/Gs/files.tcb", 0, 0, 0},
        {"/var/lib/tarvo/dpkg-journal", 0, 0, 0},
        // Standard error goes back to the null device when the boot ends
        // (in initrd mode it executes "/sbin/preinit" instead).
        {"/dev/null", 0, 0, 0},
        {"/dev/urandom", 0, 0, 0},
        // The malfunction screen: the count's new file, the language and
        // the picture (the sample device has none: the screen stays dark).
        {"/etc/tarvo/reboot_counter.new", 0, 0, 0},
        {"/etc/vekk-af-init/gconf-dir/sorratouch/i18n/%gconf.xml", 0, 0, 0},
        {"/usr/share/themes/tridel/sorratouch/images/system-services/malfNOK_en.png", 0, 0, 0},
        // -s FILE: the records go elsewhere, and the file that takes them
        // must be a regular file (or a FIFO) in its own place.
        {"/etc/hl.txt", 0x10, 0x10, 0},
        // The hash list "new_location" selects, and the "/etc/fstab" of
        // "parse_fstab" (no usable "/var" line: no "/var").
        {"/var/lib/tarvo/refhashlist", 0x04, 0x04, 0},
        {"/etc/fstab", 0x40, 0x40, 0},
    };
    return rows;
}

// The bits a boot of the mode gives when a check of its own fails with
// the file's: with signature checking on, the first failure among the
// ones that decide at once (in the order of the boot's steps) is the only
// one; the later checks do not run then. Otherwise every failure counts.
unsigned combine(mode m, unsigned own, unsigned base)
{
    unsigned all = own | base;
    if (!signature_checking(m))
        return all;
    for (unsigned bit : {0x40u, 0x01u, 0x02u, 0x04u, 0x10u})
        if (all & bit)
            return bit;
    return all;
}

// The bits for an odd file (or none) at the row's path in a boot of the
// mode whose own boot gives base. The switch files change the boot they
// are found in: "noconfdatacheck" turns the check of "/etc/init.conf" off
// (the sample is an R&D device), "nosigcheck" the signature checks (then
// the hash list of "new_location", unsigned, loads).
unsigned expected_bits(mode m, const expectation &e, kind k, unsigned base)
{
    const bool present = k != MISSING;
    const std::string path = e.path;
    if (present && path == "/etc/tarvo/noconfdatacheck")
        return base & ~0x20u;
    if (present && path == "/etc/tarvo/nosigcheck")
        return m == NEW_LOCATION ? 0 : base;
    if (m == INITRD && (e.odd & 0x10) != 0)
        return base;  // no first writing of the hash entries in initrd mode
    unsigned own = k == MISSING ? e.missing : e.odd;
    if (k == UNDER_CAP || k == MANY_LINES) {
        // The file grown but readable: a signed or checked file fails its
        // check, a switch file counts as present, any other file gives no
        // bit (a value file, a journal or settings that do not verify are
        // passed over, account files and an "/etc/fstab" are read as they
        // are).
        static const std::set<std::string> checked = {
            "/etc/tarvo_vdata", "/etc/refhashlist", "/var/lib/tarvo/refhashlist",
            "/var/lib/tarvo/restok/restok.conf", "/var/lib/tarvo/ps/Gs/files.tcb",
            "/etc/init.conf", "/etc/tarvo/parse_fstab", "/etc/tarvo/new_location"};
        own = checked.count(path) ? e.odd : 0;
        // Without signature checking a hash list that does not verify is
        // loaded all the same, and it parses.
        if (!signature_checking(m) && (e.odd & 0x04) != 0 && path != "/etc/tarvo/new_location")
            own = 0;
    }
    // The file of -s takes the records when it is a regular file or a
    // FIFO in its own place (a FIFO takes them until it is full).
    if (path == "/etc/hl.txt" && (k == FIFO || k == SPARSE_1GIB || k == DENSE_XML))
        own = 0;
    return combine(m, own, base);
}

struct boot {
    int status = -1;
    bool decided = false;  // the "done (...)" line (and preinit in initrd mode)
    unsigned bits = 0;
    std::string summary, output;
    long peak_kb = 0;
    double seconds = 0;
};

std::string read_host(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool run_shell(const std::string &cmd) { return system(cmd.c_str()) == 0; }

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// One boot in flight: its device, and the child that runs it.
struct job {
    std::unique_ptr<device> d;
    mode m;
    std::string label;
    std::function<void(const boot &)> check;
    std::string before;  // the shell text the boot needs before it
    pid_t child = -1;
    int pipe_fd = -1;
};

class BootSweep : public ::testing::TestWithParam<mode> {
protected:
    static void SetUpTestSuite()
    {
        auto r = signed_sample::prepare(prepared);
        ASSERT_EQ(r.status, 0) << r.output;
        prepared->write_file("/sbin/preinit", PREINIT);
        chmod(prepared->host_path("/sbin/preinit").c_str(), 0755);
    }
    static void TearDownTestSuite() { prepared.reset(); }

    // A fresh copy of the prepared device in the mode.
    static std::unique_ptr<device> fresh(mode m)
    {
        auto d = std::make_unique<device>(prepared->root());
        EXPECT_EQ(d->run({"true"}).status, 0);
        switch (m) {
        case RD_NOSIGCHECK:
            d->write_file("/.ks-sim/soc-info", "SoC Info\t: GP");
            d->write_file("/etc/tarvo/nosigcheck", "");
            break;
        case MALFUNCTION:
            d->write_file("/etc/init.conf", d->read_file("/etc/init.conf") + "\n# changed\n");
            break;
        case VDATA_CHANGED:
            d->write_file("/etc/tarvo_vdata", d->read_file("/etc/tarvo_vdata") + "\n");
            break;
        case FLASH_FAULT: d->arm_fault("mtd.open"); break;
        case DEVELOPER:
            d->write_file("/etc/tarvo/developer-mode.bin",
                          developer_file(signed_sample::DEVICE_KEY_HEX, 1, "org.example.dev"));
            break;
        case JOURNAL:
            // One hash line.
            d->write_file(var_volume_path("/var/lib/tarvo/dpkg-journal"),
                          journal_file(signed_sample::DEVICE_KEY_HEX,
                                       "install tool\nhash: R 12 opt/new/tool\n"));
            break;
        case SHA1_FILE: d->write_file("/etc/hl.txt", ""); break;
        case NEW_LOCATION:
            d->write_file("/etc/tarvo/new_location", "");
            d->write_file(var_volume_path("/var/lib/tarvo/refhashlist"),
                          d->read_file("/etc/refhashlist"));
            break;
        case RD_FSTAB:
            d->write_file("/.ks-sim/soc-info", "SoC Info\t: GP");
            d->write_file("/etc/tarvo/parse_fstab", "");
            d->write_file("/etc/fstab", "ubi0:var /var ubifs bulk_read\n");
            break;
        default: break;
        }
        return d;
    }

    static std::string boot_command(mode m)
    {
        return INIT + (m == INITRD ? " -i" : m == SHA1_FILE ? " -s /etc/hl.txt" : "");
    }

    // Starts a boot of the device, the shell text before run first, under
    // the time bound; the peak memory is that of the largest process of
    // the run.
    void start(job &j, const std::string &before, const std::string &wrapper = "")
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        std::fflush(nullptr);
        const std::string bound = std::to_string(int(TIME_BOUND_S * load_ + 0.999));
        const std::string script = before + "exec /usr/bin/timeout -s KILL " + bound + " " +
                                   wrapper + boot_command(j.m);
        device *d = j.d.get();
        pid_t child = fork();
        if (child == 0) {
            close(p[0]);
            auto t0 = std::chrono::steady_clock::now();
            auto r = d->shell(script);
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            struct rusage u;
            getrusage(RUSAGE_CHILDREN, &u);
            std::string out = std::to_string(r.status) + " " + std::to_string(u.ru_maxrss) + " " +
                              std::to_string(seconds) + "\n" + r.output;
            tarvo_write_fully(p[1], out.data(), out.size());
            _exit(0);
        }
        close(p[1]);
        j.child = child;
        j.pipe_fd = p[0];
    }

    static boot finish(job &j)
    {
        boot b;
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(j.pipe_fd, buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        close(j.pipe_fd);
        int status;
        waitpid(j.child, &status, 0);
        size_t eol = text.find('\n');
        std::istringstream(text.substr(0, eol)) >> b.status >> b.peak_kb >> b.seconds;
        b.output = eol == std::string::npos ? "" : text.substr(eol + 1);
        boot_summary done = read_summary(*j.d);
        b.summary = done.line;
        b.bits = done.bits;
        b.decided = done.decided;
        // In initrd mode a boot that goes on executes "/sbin/preinit" (its
        // summary line is then still in the unflushed log); one that stops
        // prints the summary and does not.
        if (j.m == INITRD && !b.decided)
            b.decided = !j.d->read_file("/sweep-preinit.ran").empty();
        return b;
    }

    // Runs the jobs, a few at a time (KS_SWEEP_JOBS, 3 by default): each
    // is prepared by its setup (the shell text before its boot), booted,
    // and checked.
    void run_all(std::vector<std::function<job()>> &makers)
    {
        const char *env = std::getenv("KS_SWEEP_JOBS");
        const size_t width = std::max(1, env ? std::atoi(env) : 3);
        std::vector<job> running;
        size_t next = 0;
        while (next < makers.size() || !running.empty()) {
            while (next < makers.size() && running.size() < width) {
                job j = makers[next++]();
                if (!j.d)
                    continue;
                running.push_back(std::move(j));
                start(running.back(), running.back().before);
            }
            if (running.empty())
                break;
            job j = std::move(running.front());
            running.erase(running.begin());
            boot b = finish(j);
            boots_++;
            peak_ = std::max(peak_, b.peak_kb);
            SCOPED_TRACE(std::string(mode_name(j.m)) + ": " + j.label);
            EXPECT_TRUE(b.decided) << "no decision within " << TIME_BOUND_S * load_ << " s (status "
                                   << b.status << ")\n"
                                   << b.output.substr(0, 2000);
            EXPECT_LT(b.peak_kb, MEMORY_BOUND_KB) << "peak memory";
            if (learn_)
                std::printf("      %s: %s status %d, %ld KiB, %.2f s\n", j.label.c_str(),
                            b.summary.c_str(), b.status, b.peak_kb, b.seconds);
            std::fflush(stdout);
            if (b.decided && j.check)
                j.check(b);
        }
    }

    struct record {
        std::vector<std::string> files;   // device files, and HASH_LIST_ENTRY
        std::vector<std::string> kernel;  // kernel and device files the boot opens
        std::string entry;                // the file HASH_LIST_ENTRY stands for
    };

    // The files the boot of the mode touched, from its record.
    static record recorded(mode m)
    {
        auto d = fresh(m);
        const std::string trace_path = "/sweep.strace";
        auto r = d->shell("exec /usr/bin/timeout -s KILL 60 /usr/bin/strace -f -qq -y -s 8192 -o " +
                          trace_path + " -e trace=%file,memfd_create " + boot_command(m));
        boot_summary done = read_summary(*d);
        EXPECT_TRUE(done.decided || m == INITRD) << r.output;
        std::string trace = d->read_file(trace_path);
        EXPECT_FALSE(trace.empty()) << "no record of the boot (is strace installed?)";
        record out;
        std::set<std::string> seen;
        // The boot's own process: the one that executes the program.
        std::string boot_pid;
        {
            std::smatch mm;
            std::regex exec("^(\\d+) +execve\\(\"" + INIT + "\"");
            std::istringstream in(trace);
            std::string line;
            while (boot_pid.empty() && std::getline(in, line))
                if (std::regex_search(line, mm, exec))
                    boot_pid = mm[1];
        }
        // A name relative to a directory descriptor is taken in that
        // directory (-y shows the descriptor's path).
        std::regex call("^(\\d+) +([a-z0-9_]+)\\((?:AT_FDCWD(?:<[^>]*>)?, |\\d+<([^>]*)>, )?\"([^\"]*)\"");
        std::regex memfd("^(\\d+) +memfd_create\\(\"ks-sim:(/[^\"]*)\"");
        std::istringstream in(trace);
        std::string line;
        bool entry_taken = false;
        while (std::getline(in, line)) {
            std::smatch mm;
            std::string path, pid, name;
            if (std::regex_search(line, mm, memfd)) {
                pid = mm[1];
                path = mm[2];
                name = "open";
            } else if (std::regex_search(line, mm, call)) {
                pid = mm[1];
                name = mm[2];
                path = mm[4];
                if (path.empty() || (path[0] != '/' && !mm[3].matched))
                    continue;
                if (path[0] != '/')
                    path = mm[3].str() + "/" + path;
            } else {
                continue;
            }
            // The C library's look for a zone file under a directory name
            // longer than any path (the logger's way to settle the zone to
            // UTC): it fails before any file is looked up. (The record shows
            // at most PATH_MAX - 1 bytes of a path.)
            if (path.size() >= PATH_MAX - 1)
                continue;
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            path = std::regex_replace(path, std::regex("/+"), "/");
            if (kernel_path(path)) {
                // What the boot itself opens of the kernel's and the
                // devices' files (the simulator's own looks at its
                // namespace and descriptors aside).
                if (pid != boot_pid || (name.find("open") == std::string::npos && name != "mknodat") ||
                    under(path, "/proc/self/fd") || under(path, "/proc/self/ns") ||
                    under(path, "/dev/shm") ||
                    seen.count(path))
                    continue;
                seen.insert(path);
                out.kernel.push_back(path);
                continue;
            }
            // Not the device's files: the simulator's state, the build and
            // source trees, the host's programs and libraries (the
            // sandbox's /bin, /lib and /usr are the host's).
            static const char *skipped[] = {"/.ks-sim", "/bin", "/lib", "/usr/", "/etc/ld.so",
                                            "/sweep", "/proc", "/sys", "/dev", KS_SOURCE_DIR,
                                            KS_BINARY_DIR};
            bool skip = false;
            for (const char *s : skipped)
                skip = skip || path.compare(0, strlen(s), s) == 0;
            // The device's own files under /usr (laid over the host's):
            // the malfunction screen's pictures.
            if (real_node(path) || path.compare(0, 18, "/usr/share/themes/") == 0)
                skip = false;
            if (skip || path.empty() || seen.count(path))
                continue;
            seen.insert(path);
            struct stat st;
            // Directories on the way, and links to them such as "/bin".
            if (stat(d->mounted_host_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            if (path.compare(0, 5, "/opt/") == 0) {
                // The files the hash list names (the sample device's lie
                // below /opt, where nothing else is): one stands for all.
                if (entry_taken)
                    continue;
                entry_taken = true;
                out.entry = path;
                out.files.push_back(HASH_LIST_ENTRY);
                continue;
            }
            out.files.push_back(path);
        }
        return out;
    }

    // Puts the odd file of the kind at the path; the shell text that the
    // boot needs before it.
    std::string apply(device &d, const std::string &path, kind k)
    {
        if (real_node(path))
            return apply_to_node(d, path, k);
        const std::string host = d.mounted_host_path(path);
        const std::string original = read_host(host);
        struct stat st;
        bool existed = lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_TRUE(run_shell("rm -rf -- " + quoted(host)));
        EXPECT_TRUE(run_shell("mkdir -p -- " + quoted(host.substr(0, host.rfind('/')))));
        switch (k) {
        case FIFO: EXPECT_EQ(mkfifo(host.c_str(), 0644), 0); break;
        case LINK_TO_FIFO:
            EXPECT_EQ(mkfifo(d.host_path("/sweep-fifo").c_str(), 0644), 0);
            EXPECT_EQ(symlink("/sweep-fifo", host.c_str()), 0);
            break;
        case DIRECTORY: EXPECT_EQ(mkdir(host.c_str(), 0755), 0); break;
        case LINK_TO_ZERO: EXPECT_EQ(symlink("/dev/zero", host.c_str()), 0); break;
        case SPARSE_1GIB: grow(host, original, off_t(1) << 30); break;
        case UNDER_CAP: grow(host, original, off_t(cap_of(path)) - 1); break;
        case MANY_LINES: {
            const line_maker *lm = lines_of(path);
            const uint64_t cap = cap_of(path) - 1;
            std::ofstream out(host, std::ios::binary);
            if (!lm->before)
                out << original;
            uint64_t size = lm->before ? original.size() : original.size();
            std::string chunk;
            for (uint64_t n = 0;; n++) {
                std::string l = lm->line(n);
                if (size + l.size() > cap)
                    break;
                size += l.size();
                chunk += l;
                if (chunk.size() > (1u << 20)) {
                    out << chunk;
                    chunk.clear();
                }
            }
            out << chunk;
            if (lm->before)
                out << original;
            break;
        }
        case DENSE_XML: std::ofstream(host, std::ios::binary) << dense_xml(); break;
        case SHRINKING: {
            std::string content = existed ? original : std::string(4096, 'x');
            std::ofstream(d.host_path("/sweep-original"), std::ios::binary) << content;
            std::ofstream(host, std::ios::binary) << content;
            const std::string inside = var_volume_path(path);
            return "(while :; do cat /sweep-original >'" + inside + "'; : >'" + inside +
                   "'; done) >/dev/null 2>&1 & ";
        }
        case MISSING:
        case KIND_COUNT: break;
        }
        return "";
    }

    static void grow(const std::string &host, const std::string &original, off_t size)
    {
        int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, original.data(), original.size()), ssize_t(original.size()));
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    // The same for a real device node: the sandbox's /dev exists only while
    // it runs, so the shell text before the boot takes the node away and
    // puts the odd file there.
    std::string apply_to_node(device &d, const std::string &path, kind k)
    {
        std::string s = "umount '" + path + "' && rm -f '" + path + "' && ";
        switch (k) {
        case FIFO: return s + "mkfifo '" + path + "' && ";
        case LINK_TO_FIFO: return s + "mkfifo /sweep-fifo && ln -s /sweep-fifo '" + path + "' && ";
        case DIRECTORY: return s + "mkdir '" + path + "' && ";
        case LINK_TO_ZERO: return s + "ln -s /dev/zero '" + path + "' && ";
        case SPARSE_1GIB: return s + "truncate -s 1G '" + path + "' && ";
        case DENSE_XML:
            std::ofstream(d.host_path("/sweep-dense"), std::ios::binary) << dense_xml();
            return s + "cat /sweep-dense >'" + path + "' && ";
        case SHRINKING:
            std::ofstream(d.host_path("/sweep-original"), std::ios::binary) << std::string(4096, 'x');
            return s + "(while :; do cat /sweep-original >'" + path + "'; : >'" + path +
                   "'; done) >/sweep-loop.out 2>&1 & ";
        default: return s;
        }
    }

    // The mount point of a kernel or device file made a link into the
    // "/var" volume, where a FIFO waits at the file's place: the sandbox's
    // file system there moves to the link's target, so it stays reachable
    // until "/var" is mounted over it.
    static std::string link_at_mount_point(device &d, const std::string &path)
    {
        const std::string top = path.substr(0, path.find('/', 1));  // "/proc", "/sys", "/dev"
        const std::string name = "sweep" + top.substr(1);
        const std::string in_volume = "/var/" + name + path.substr(top.size());
        const std::string host = d.mounted_host_path(in_volume);
        EXPECT_TRUE(run_shell("mkdir -p -- " + quoted(host.substr(0, host.rfind('/')))));
        EXPECT_EQ(mkfifo(host.c_str(), 0644), 0);
        return "mkdir -p /var/" + name + " && mount --move " + top + " /var/" + name + " && rmdir " +
               top + " && ln -s var/" + name + " " + top + " && ";
    }

    // A directory on the way to a file made a link to itself (renamed,
    // the link at its old name).
    static std::string link_at_directory(device &d, const std::string &dir)
    {
        const std::string host = d.mounted_host_path(dir);
        const std::string base = host.substr(host.rfind('/') + 1);
        EXPECT_TRUE(run_shell("mv -- " + quoted(host) + " " + quoted(host + ".sweep-real") +
                              " && ln -s " + quoted(base + ".sweep-real") + " " + quoted(host)));
        return "";
    }

    static std::unique_ptr<device> prepared;
    double load_ = 1;
    bool learn_ = false;
    int boots_ = 0;
    long peak_ = 0;
};

std::unique_ptr<device> BootSweep::prepared;

// The signed files whose signature the store holds under their path: a
// link at a directory on the way to one of them makes its path another
// one, and its check fails (the file's bit).
struct signed_by_path {
    const char *path;
    unsigned bit;
} const SIGNED_BY_PATH[] = {
    {"/etc/refhashlist", 0x04},
    {"/var/lib/tarvo/refhashlist", 0x04},
    {"/var/lib/tarvo/restok/restok.conf", 0x02},
};

// The bits of a boot with a link at the directory: those of the signed
// files below it that the mode reads (the mount point "/var" itself
// excepted: the volume is mounted where the link leads, and the paths of
// the files in it stay the same), combined with the mode's own. Without
// signature checking the hash list is loaded all the same; the policy's
// bit is set either way.
unsigned directory_link_bits(mode m, const std::string &dir, unsigned base)
{
    const std::string list = m == NEW_LOCATION ? "/var/lib/tarvo/refhashlist" : "/etc/refhashlist";
    unsigned own = 0;
    if (dir != "/var")
        for (const signed_by_path &s : SIGNED_BY_PATH) {
            const bool is_list = s.bit == 0x04;
            if (under(s.path, dir) && (!is_list || (s.path == list && signature_checking(m))))
                own |= s.bit;
        }
    return combine(m, own, base);
}

TEST_P(BootSweep, EveryPathGivesTheDecisionInBoundedTimeAndMemory)
{
    const mode m = GetParam();
    learn_ = std::getenv("KS_SWEEP_LEARN") != nullptr;
    // The sample boot itself: its bits are the mode's own, its time the
    // measure of the run's load.
    unsigned base = 0;
    {
        std::vector<std::function<job()>> one = {[&] {
            job j{fresh(m), m, "the sample boot", nullptr, ""};
            j.check = [&](const boot &b) {
                base = b.bits;
                load_ = std::min(LOAD_FACTOR_MAX, std::max(1.0, b.seconds / SAMPLE_NOMINAL_S));
                std::printf("%s: the sample boot gives %s in %.2f s, peaks at %ld KiB\n",
                            mode_name(m), b.summary.c_str(), b.seconds, b.peak_kb);
            };
            return j;
        }};
        run_all(one);
        ASSERT_EQ(boots_, 1);
    }
    // The paths of this mode's record, those the records before it lack,
    // and the directories on the way to them.
    auto directories_of = [](const record &rec) {
        std::set<std::string> dirs;
        for (std::string p : rec.files) {
            if (p == HASH_LIST_ENTRY)
                p = rec.entry;
            for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1))
                dirs.insert(p.substr(0, at));
        }
        return dirs;
    };
    std::set<std::string> before_files, before_kernel, before_dirs;
    std::vector<record> all_records;
    for (int earlier = 0; earlier < int(m); earlier++) {
        record e = recorded(mode(earlier));
        before_files.insert(e.files.begin(), e.files.end());
        before_kernel.insert(e.kernel.begin(), e.kernel.end());
        auto d = directories_of(e);
        before_dirs.insert(d.begin(), d.end());
        all_records.push_back(e);
    }
    record r = recorded(m);
    ASSERT_FALSE(r.files.empty());
    all_records.push_back(r);
    // The first four modes sweep their whole record (each boots with
    // other switches), the others what theirs adds.
    const bool whole = m <= MALFUNCTION;
    std::vector<std::string> files, kernel, dirs;
    for (const std::string &p : r.files)
        if (whole || !before_files.count(p))
            files.push_back(p);
    for (const std::string &p : r.kernel)
        if (whole || !before_kernel.count(p))
            kernel.push_back(p);
    // Only a directory the device has can be made a link.
    for (const std::string &dir : directories_of(r)) {
        struct stat st;
        if ((whole || !before_dirs.count(dir)) && dir != "/dev" && dir != "/proc" &&
            dir != "/sys" && dir != "/usr" && dir.compare(0, 5, "/usr/") != 0 &&
            lstat(prepared->mounted_host_path(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            dirs.push_back(dir);
    }

    std::map<std::string, expectation> rows;
    for (const expectation &e : table())
        rows.emplace(e.path, e);
    // KS_SWEEP_ONLY=PATH boots with odd files at that path alone (and
    // checks no row against the record).
    const char *only = std::getenv("KS_SWEEP_ONLY");
    std::vector<std::function<job()>> jobs;
    for (const std::string &path : files) {
        if (only && path != only)
            continue;
        auto row = rows.find(path);
        if (row == rows.end() && !learn_) {
            ADD_FAILURE() << mode_name(m) << ": the boot opens '" << path
                          << "', which has no row in the table";
            continue;
        }
        const expectation e = row == rows.end() ? expectation{"", 0, 0, 0} : row->second;
        const std::string target = path == HASH_LIST_ENTRY ? r.entry : path;
        for (int ki = 0; ki < KIND_COUNT; ki++) {
            const kind k = kind(ki);
            if ((k == UNDER_CAP || k == MANY_LINES) &&
                (real_node(target) || cap_of(target) == 0 || (k == MANY_LINES && !lines_of(target))))
                continue;
            jobs.push_back([=]() {
                job j{fresh(m), m, std::string(kind_name(k)) + " at " + target, nullptr, ""};
                bool existed = real_node(target) ||
                               ::access(j.d->mounted_host_path(target).c_str(), F_OK) == 0;
                if (k == MISSING && !existed)
                    return job{};  // the normal boot has that case
                j.before = apply(*j.d, target, k);
                if (learn_)
                    return j;
                j.check = [=](const boot &b) {
                    if (k == SHRINKING) {
                        // A shrinking file may be read whole, odd or cut.
                        const unsigned odd = expected_bits(m, e, FIFO, base);
                        const unsigned whole = base;
                        EXPECT_EQ(b.bits & ~(odd | whole | combine(m, e.cut, base) | e.cut), 0u)
                            << b.summary;
                        EXPECT_TRUE(b.bits != 0 || (odd == 0 || whole == 0)) << b.summary;
                    } else {
                        EXPECT_EQ(b.bits, expected_bits(m, e, k, base)) << b.summary;
                    }
                };
                return j;
            });
        }
    }
    // Kernel and device files: the image's own in their place.
    for (const std::string &path : kernel) {
        if (only && path != only)
            continue;
        jobs.push_back([=]() {
            job j{fresh(m), m, "mount point a link, fifo at " + path, nullptr, ""};
            j.before = link_at_mount_point(*j.d, path);
            // The kernel's files are missing then: with signature checking
            // on, the boot ends in the malfunction state.
            if (!learn_ && signature_checking(m))
                j.check = [=](const boot &b) { EXPECT_NE(b.bits, 0u) << b.summary; };
            return j;
        });
    }
    // Links at the directories on the way: the same files, the same boot
    // but for the signatures kept under the files' paths.
    for (const std::string &dir : dirs) {
        if (only)
            continue;
        jobs.push_back([=]() {
            job j{fresh(m), m, "directory a link: " + dir, nullptr, ""};
            j.before = link_at_directory(*j.d, dir);
            if (!learn_)
                j.check = [=](const boot &b) {
                    EXPECT_EQ(b.bits, directory_link_bits(m, dir, base)) << b.summary;
                };
            return j;
        });
    }
    run_all(jobs);
    // The last mode has the records of all: every row of the table must
    // match a path one of them opens.
    if (m == MODE_COUNT - 1 && !learn_ && !only) {
        for (const expectation &e : table()) {
            bool found = false;
            for (const record &rec : all_records)
                for (const std::string &p : rec.files)
                    found = found || p == e.path;
            for (const record &rec : all_records)
                for (const std::string &p : rec.kernel)
                    found = found || p == e.path;
            EXPECT_TRUE(found) << "the row '" << e.path << "' matches no path the boots open";
        }
    }
    std::printf("%s: %zu new paths, %zu kernel files, %zu directories, %d boots, peak memory %ld "
                "KiB, load %.2f\n",
                mode_name(m), files.size(), kernel.size(), dirs.size(), boots_, peak_, load_);
}

std::vector<mode> all_modes()
{
    std::vector<mode> v;
    for (int m = 0; m < MODE_COUNT; m++)
        v.push_back(mode(m));
    return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, BootSweep, ::testing::ValuesIn(all_modes()),
                         [](const ::testing::TestParamInfo<mode> &i) {
                             return std::string(mode_name(i.param));
                         });

}  // namespace
