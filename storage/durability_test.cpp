// The power-cut rule (sim/testing/durability.h) for every acknowledged
// operation on the stores, the signed files, the vdata list and the
// journal: the cases are the operations of the fault loops, so a new
// operation there is checked here too.
#include "sim/testing/durability.h"
#include "storage/loop_support.h"

namespace {

using loops::operation;
using namespace ks_sim::testing::durability;

// Path of the traced run's system-call record; traced_run is given it and read_record reads it
// back only after that run has ended.
const char TRACE[] = "/tmp/durability.strace";
// Name under which the operation's index, as decimal text, reaches the traced program;
// run_if_traced and traced_run are both given it.
const char OP_VARIABLE[] = "KS_DURABILITY_OP";

// The traced program: the operation of the index, before any test runs.
const int TRACED_RUN = run_if_traced(OP_VARIABLE, [](const std::string &index) {
    // The index is parsed in base 10; an index past the end of the list makes at() throw rather
    // than run some other operation.
    const operation op = loops::operations().at(std::strtoul(index.c_str(), nullptr, 10));
    // Exit code 10 keeps a manager failure apart from the operation's own failure (1); the test
    // needs status 0, so either one fails it.
    if (restok_be_manager() != 0)
        return 10;
    return op.run() ? 0 : 1;
});

// Each instance takes one operation index as its parameter, on top of the loop fixture.
class Durability : public loops::LoopTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Durability, AnAcknowledgedOperationFlushesWhatItKeeps)
{
    const operation op = loops::operations().at(GetParam());
    SCOPED_TRACE(op.name);
    // The device is reset for this operation's hardware before its old state is made.
    loops::reset_device(op.hardware);
    // The old state is made in a child, outside the trace, so its writes are never judged; only
    // its exit code 0 counts.
    loops::child_result prep = loops::in_child([&](std::string &) {
        restok_be_manager();
        return op.prepare() ? 0 : 1;
    });
    ASSERT_TRUE(prep.exited(0)) << "the old state could not be made";
    // Files under these roots are listed after the old state is made and before the traced run, so
    // breaches can tell files that already existed from files the operation made.
    std::set<std::string> existed = files_below({"/etc", "/var/lib", "/home/user"});
    // Status 127 is read as strace failing to start; any other nonzero status is the operation (1)
    // or the manager (10) failing.
    int status = traced_run(OP_VARIABLE, std::to_string(GetParam()), TRACE);
    ASSERT_NE(status, 127) << "strace could not be run";
    ASSERT_EQ(status, 0) << "the operation did not succeed";
    std::vector<call> calls = read_record(TRACE);
    bool renamed = false;
    // Comparing only the first six characters counts rename, renameat and renameat2 alike, as well
    // as fdatasync; a record with none of them caught nothing worth judging.
    for (const call &c : calls)
        renamed |= c.name.compare(0, 6, "rename") == 0 || c.name == "fdatasync";
    ASSERT_TRUE(renamed) << "the record holds no rename or flush: " << calls.size() << " calls";
    // Each breach becomes its own failure, so one run lists every breach at once.
    for (const std::string &b : breaches(calls, existed, kept_now))
        ADD_FAILURE() << b;
}

// Test names may hold only letters, digits and underscores; an operation named "put file/a" gives
// the case "put_file_a".
std::string case_name(const ::testing::TestParamInfo<size_t> &info)
{
    std::string n = loops::operations().at(info.param).name;
    // The cast keeps isalnum defined for bytes above 127, which a plain char may hold as negative
    // values.
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

// One instance per index, from 0 up to but not including the count, so an operation added to
// loops::operations() gets its own case.
INSTANTIATE_TEST_SUITE_P(Operations, Durability,
                         ::testing::Range(size_t(0), loops::operations().size()), case_name);

// The rule itself, on small records.
TEST(DurabilityRule, TellsFlushedFromUnflushed)
{
    // Each row pairs a small strace-style record with the number of breaches the rule must report
    // for it.
    struct row {
        const char *what;
        const char *record;
        size_t breaches;
    } rows[] = {
        {"temporary flushed, renamed, directory flushed",
         "1 openat(AT_FDCWD, \"/etc/a.new\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</etc/a.new>\n"
         "1 write(3</etc/a.new>, \"\"..., 10) = 10\n"
         "1 fsync(3</etc/a.new>) = 0\n"
         "1 rename(\"/etc/a.new\", \"/etc/a\") = 0\n"
         "1 openat(AT_FDCWD, \"/etc\", O_RDONLY|O_DIRECTORY) = 4</etc>\n"
         "1 fsync(4</etc>)   = 0\n",
         0},
        {"renamed before its flush, directory never flushed",
         "1 openat(AT_FDCWD, \"/etc/a.new\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</etc/a.new>\n"
         "1 write(3</etc/a.new>, \"\"..., 10) = 10\n"
         "1 rename(\"/etc/a.new\", \"/etc/a\") = 0\n",
         3},
        {"written with O_SYNC, renamed relative to a directory, flushed",
         "1 openat(AT_FDCWD, \"/etc/a.new\", O_WRONLY|O_CREAT|O_SYNC, 0644) = 3</etc/a.new>\n"
         "1 write(3</etc/a.new>, \"\"..., 10) = 10\n"
         "1 openat(AT_FDCWD, \"/etc\", O_RDONLY|O_DIRECTORY) = 4</etc>\n"
         "1 renameat(4</etc>, \"a.new\", 4</etc>, \"a\" <unfinished ...>\n"
         "2 getpid() = 2\n"
         "1 <... renameat resumed>) = 0\n"
         "1 fsync(4</etc>) = 0\n",
         0},
        {"a shared mapping written and never synced, in memory files left out",
         "1 openat(AT_FDCWD, \"/tmp/x\", O_RDWR|O_CREAT, 0644) = 3</tmp/x>\n"
         "1 write(3</tmp/x>, \"\"..., 10) = 10\n"
         "1 mmap(NULL, 10, PROT_READ|PROT_WRITE, MAP_SHARED, 3</tmp/x>, 0) = 0x7f00\n",
         0},
        {"a temporary created and removed, nothing else",
         "1 openat(AT_FDCWD, \"/etc/t\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</etc/t>\n"
         "1 write(3</etc/t>, \"\"..., 10) = 10\n"
         "1 unlink(\"/etc/t\") = 0\n",
         0},
        {"a length probe on an old file, then a written file cut after its flush",
         "1 openat(AT_FDCWD, \"/etc/m\", O_RDWR) = 3</etc/m>\n"
         "1 fallocate(3</etc/m>, 0, 0, 8192) = 0\n"
         "1 ftruncate(3</etc/m>, 100) = 0\n"
         "1 rename(\"/etc/m\", \"/etc/m.old\") = 0\n"
         "1 openat(AT_FDCWD, \"/etc/m\", O_RDWR|O_CREAT, 0644) = 4</etc/m>\n"
         "1 write(4</etc/m>, \"\"..., 10) = 10\n"
         "1 fsync(4</etc/m>) = 0\n"
         "1 openat(AT_FDCWD, \"/etc\", O_RDONLY|O_DIRECTORY) = 5</etc>\n"
         "1 fsync(5</etc>) = 0\n"
         "1 ftruncate(4</etc/m>, 5) = 0\n",
         1},
        {"a file moved aside and made again, its directory never flushed",
         "1 rename(\"/etc/m\", \"/etc/m.old\") = 0\n"
         "1 openat(AT_FDCWD, \"/etc/m\", O_RDWR|O_CREAT, 0644) = 4</etc/m>\n"
         "1 write(4</etc/m>, \"\"..., 10) = 10\n"
         "1 fsync(4</etc/m>) = 0\n"
         "1 unlink(\"/etc/m.old\") = 0\n",
         1},
        {"a member written, its index put in place before the member's flush",
         "1 openat(AT_FDCWD, \"/etc/m\", O_RDWR) = 3</etc/m>\n"
         "1 pwrite64(3</etc/m>, \"\"..., 10, 0) = 10\n"
         "1 openat(AT_FDCWD, \"/etc/i.new\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 4</etc/i.new>\n"
         "1 write(4</etc/i.new>, \"\"..., 10) = 10\n"
         "1 fsync(4</etc/i.new>) = 0\n"
         "1 rename(\"/etc/i.new\", \"/etc/i\") = 0\n"
         "1 fsync(3</etc/m>) = 0\n"
         "1 openat(AT_FDCWD, \"/etc\", O_RDONLY|O_DIRECTORY) = 5</etc>\n"
         "1 fsync(5</etc>) = 0\n",
         1},
        {"a failed rename changes nothing",
         "1 rename(\"/etc/b\", \"/etc/c\") = -1 ENOENT (No such file or directory)\n", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Every path counts as kept here, so the rows differ only by their records; the
        // parameterized test passes kept_now instead.
        auto all_kept = [](const std::string &) { return true; };
        // "/etc/m" is there before every record.
        std::vector<std::string> found = breaches(parse_record(r.record), {"/etc/m"}, all_kept);
        // On a mismatch, the first breach text, if there is one, shows which rule fired.
        EXPECT_EQ(found.size(), r.breaches) << (found.empty() ? "" : found[0]);
    }
}

}  // namespace
