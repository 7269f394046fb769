// The I/O-fault loop: every operation on the stores, the signed files, the
// vdata list and the journal runs with its first, second, ... file-system
// call failing (ENOSPC, then EIO) until a run meets no fault. After each
// run a fresh process reads everything: a reported success shows the new
// state, a reported failure the old one, and nothing else changed. The
// kills are also run with another process's store object loaded before
// the operation and committed after the kill.
#include "storage/loop_support.h"

#include <sys/uio.h>

namespace {

using loops::operation;

// The fault reaches the calls a library makes, one by one, and only the
// n-th; a refused close still closes.
TEST(CallFault, FailsTheNthCallOfTheProcess)
{
    ASSERT_TRUE(ks_sim::testing::call_fault::available());
    using ks_sim::testing::call_fault;
    call_fault::arm(2, ENOSPC);
    int fd = ::open("/tmp/call-fault", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::write(fd, "ab", 2), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(::write(fd, "ab", 2), 2);
    bool struck = false;
    EXPECT_EQ(call_fault::count(&struck), 3);
    EXPECT_TRUE(struck);

    call_fault::arm(3, EIO);
    struct iovec v = {const_cast<char *>("cd"), 2};
    EXPECT_EQ(::writev(fd, &v, 1), 2);
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(::rename("/tmp/call-fault", "/tmp/call-fault2"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::posix_fallocate(fd, 0, 100), 0);
    call_fault::arm(1, EIO);
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed all the same
    // Sticky: every call from the n-th on.
    call_fault::arm(1, ENOSPC, true);
    EXPECT_EQ(::unlink("/tmp/call-fault"), -1);
    EXPECT_EQ(::unlink("/tmp/call-fault"), -1);
    call_fault::disarm();
    EXPECT_EQ(::unlink("/tmp/call-fault"), 0);
    EXPECT_EQ(call_fault::count(&struck), 0);
    EXPECT_FALSE(struck);

    // Killed at the n-th call.
    loops::child_result r = loops::in_child([](std::string &) {
        call_fault::arm(2, 0);
        ::access("/", F_OK);  // not counted
        ::unlink("/tmp/none");
        ::unlink("/tmp/none");
        return 0;
    });
    EXPECT_TRUE(r.killed());
}

// A flush that fails with EIO loses the file's writes since its last
// successful flush (the device could not write them back): the file reads
// as flushed then, so that a program that ignores the error is caught.
TEST(CallFault, FailedFlushDropsTheUnflushedWrites)
{
    using ks_sim::testing::call_fault;
    const char *path = "/tmp/call-fault-flush";
    ASSERT_TRUE(loops::put_plain(path, "on the disk\n"));
    call_fault::arm(100, EIO);
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "FLUSHED", 7, 0), 7);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::pwrite(fd, "lost, and longer than before\n", 29, 0), 29);
    call_fault::arm(1, EIO);
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    call_fault::disarm();
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(loops::plain(path), "FLUSHEDdisk\n");
    ::unlink(path);
}

class IoFaultLoop : public loops::LoopTest,
                    public ::testing::WithParamInterface<std::tuple<size_t, int>> {};

TEST_P(IoFaultLoop, SuccessShowsTheNewStateAndFailureTheOld)
{
    const operation op = loops::operations().at(std::get<0>(GetParam()));
    const int err = std::get<1>(GetParam());
    SCOPED_TRACE(op.name);
    loops::loop_result r = loops::fault_loop(op, err);
    std::printf("%s, %s: %d runs, %d wrong\n", op.name, err ? strerror(err) : "killed", r.runs,
                r.wrong);
    for (const std::string &f : r.failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(r.wrong, 0) << "of " << r.runs << " runs";
}

// A store as a bystander opens it.
struct store_address {
    const char *name;
    const char *owner;
    int protection;
};

// The store each operation on a store commits to (the signings keep their
// entries in the store of "tcb").
const std::map<std::string, store_address> &stores_of_operations()
{
    static const std::map<std::string, store_address> m = {
        {"put_file new signed member", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"put_file rewriting a signed member", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"put_file new encrypted member", {loops::ENCRYPTED_STORE, loops::OWNER, 1}},
        {"put_file rewriting an encrypted member", {loops::ENCRYPTED_STORE, loops::OWNER, 1}},
        {"writer's write and close, signed", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"writer's write and close, encrypted", {loops::ENCRYPTED_STORE, loops::OWNER, 1}},
        {"add_file and commit", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"remove and commit, signed", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"remove and commit, encrypted", {loops::ENCRYPTED_STORE, loops::OWNER, 1}},
        {"rename and commit, signed", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"rename and commit, encrypted", {loops::ENCRYPTED_STORE, loops::OWNER, 1}},
        {"rename onto a listed member and commit, signed", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"rename onto a listed member and commit, encrypted", {loops::ENCRYPTED_STORE, loops::OWNER, 1}},
        {"put_file making a new signed store", {loops::SIGNED_STORE, loops::OWNER, 0}},
        {"put_file making a new encrypted store", {loops::ENCRYPTED_STORE, loops::OWNER, 1}},
        {"signing with data", {"files.tcb", loops::OWNER, 0}},
        {"signing with data an unsigned file", {"files.tcb", loops::OWNER, 0}},
        {"signing with data a file that does not verify", {"files.tcb", loops::OWNER, 0}},
        {"signing a grown file without data", {"files.tcb", loops::OWNER, 0}},
        {"put_file without hardware", {loops::EXTERNAL_STORE, loops::EXTERNAL_OWNER, 0}},
        {"put_file rewriting without hardware", {loops::EXTERNAL_STORE, loops::EXTERNAL_OWNER, 0}},
    };
    return m;
}

// Another process holds an object of the store, loaded before the
// operation, while the operation is killed at its n-th call; once a fresh
// reader has seen what the kill left, the bystander commits, with nothing
// of its own. That commit must keep what the kill left: written from the
// index the bystander loaded, it would list again a member whose data file
// the cut removal had already unlinked, or undo a change the reader has
// already seen.
loops::loop_result bystander_loop(const operation &op, const store_address &store)
{
    loops::loop_result result;
    std::string wrong_calls;
    for (long n = 1; n <= 4000; n++) {
        loops::reset_device(op.hardware);
        if (!loops::in_child([&](std::string &) {
                 restok_be_manager();
                 return op.prepare() ? 0 : 1;
             }).exited(0)) {
            result.failures.push_back("the old state could not be made");
            result.wrong++;
            return result;
        }
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            result.failures.push_back("no pipe");
            result.wrong++;
            return result;
        }
        std::fflush(nullptr);
        pid_t bystander = test_fork();
        if (bystander == 0) {
            alarm(60);
            ::close(ready[0]);
            ::close(go[1]);
            restok_be_manager();
            tarvo::storage st(store.name, store.owner, 0, store.protection);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1)
                _exit(3);
            _exit(st.commit() ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c = 0;
        bool started = bystander > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        loops::child_result run;
        loops::snapshot cut, after;
        if (started) {
            run = loops::in_child([&](std::string &) {
                if (restok_be_manager() != 0)
                    return 10;
                ks_sim::testing::call_fault::arm(n, 0);
                bool ok = op.run();
                bool struck = false;
                ks_sim::testing::call_fault::count(&struck);
                ks_sim::testing::call_fault::disarm();
                return (ok ? 0 : 1) | (struck ? 0 : 2);
            });
            cut = loops::observe();
        }
        c = 1;
        bool told = ::write(go[1], &c, 1) == 1;
        ::close(go[1]);
        int status = -1;
        if (bystander > 0)
            while (waitpid(bystander, &status, 0) < 0 && errno == EINTR) {
            }
        result.runs++;
        std::string wrong;
        if (!started || !told)
            wrong = "the bystander did not start";
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            wrong = "the bystander's commit ended with status " + std::to_string(status);
        else if ((after = loops::observe()) != cut)
            wrong = "the bystander's commit changed what the cut left:" +
                    loops::difference(after, cut);
        if (!wrong.empty()) {
            result.wrong++;
            wrong_calls += " " + std::to_string(n);
            if (result.failures.size() < 6)
                result.failures.push_back("call " + std::to_string(n) + ": " + wrong);
        }
        if (!run.killed())
            break;
    }
    if (result.wrong > 0)
        result.failures.push_back("killed at the calls" + wrong_calls);
    return result;
}

// The operations of the loops that commit to a store, by their place.
std::vector<size_t> store_operations()
{
    std::vector<size_t> v;
    for (size_t i = 0; i < loops::operations().size(); i++)
        if (stores_of_operations().count(loops::operations()[i].name) != 0)
            v.push_back(i);
    return v;
}

class BystanderLoop : public loops::LoopTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(BystanderLoop, CommitAfterAKillKeepsWhatTheKillLeft)
{
    const operation op = loops::operations().at(GetParam());
    SCOPED_TRACE(op.name);
    loops::loop_result r = bystander_loop(op, stores_of_operations().at(op.name));
    std::printf("%s, killed, then a bystander's commit: %d runs, %d wrong\n", op.name, r.runs,
                r.wrong);
    for (const std::string &f : r.failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(r.wrong, 0) << "of " << r.runs << " runs";
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<size_t, int>> &info)
{
    std::string n = loops::operations().at(std::get<0>(info.param)).name;
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    const int err = std::get<1>(info.param);
    return n + (err == ENOSPC ? "_ENOSPC" : err == EIO ? "_EIO" : "_KILL");
}

INSTANTIATE_TEST_SUITE_P(Operations, IoFaultLoop,
                         ::testing::Combine(::testing::Range(size_t(0), loops::operations().size()),
                                            ::testing::Values(ENOSPC, EIO, 0)),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Operations, BystanderLoop, ::testing::ValuesIn(store_operations()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return case_name({std::make_tuple(info.param, 0), info.index});
                         });

}  // namespace
