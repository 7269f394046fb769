// Processes that share one store: writers of one member, commits of a
// store whose shared digest object cannot be had, new stores created by
// several processes at once, and re-adds while others commit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <set>
#include <vector>

#include "storage/test_fixture.h"
#include "support/test_process.h"

using tarvo::storage;

namespace {

const char *OWNER = "UID::0";

// What a fresh store object reads of a member: its content, "<absent>" or
// "<unreadable>".
std::string read_member(const std::string &store, int protection, const std::string &name)
{
    storage st(store.c_str(), OWNER, 0, protection);
    if (!st.contains_file(name.c_str()))
        return "<absent>";
    unsigned char *data = nullptr;
    size_t size = 0;
    if (st.get_file(name.c_str(), &data, &size) != 0)
        return "<unreadable>";
    std::string v(reinterpret_cast<char *>(data), size);
    free(data);
    return v;
}

// Runs body(i) in n children at once; each writes the values it had
// acknowledged to its pipe, one a line. The wait statuses, and every
// acknowledged value into acked.
std::vector<int> in_children(int n, const std::function<void(int, int)> &body,
                             std::set<std::string> &acked)
{
    std::vector<pid_t> pids;
    std::vector<int> reads;
    for (int i = 0; i < n; i++) {
        int p[2];
        if (pipe(p) != 0)
            break;
        pid_t pid = test_fork();
        if (pid == 0) {
            close(p[0]);
            body(i, p[1]);
            _exit(0);
        }
        close(p[1]);
        pids.push_back(pid);
        reads.push_back(p[0]);
    }
    std::vector<int> statuses;
    for (size_t i = 0; i < pids.size(); i++) {
        std::string text;
        char buf[4096];
        ssize_t got;
        while ((got = read(reads[i], buf, sizeof buf)) > 0)
            text.append(buf, size_t(got));
        close(reads[i]);
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            acked.insert(text.substr(at, nl - at));
        int status = -1;
        waitpid(pids[i], &status, 0);
        statuses.push_back(status);
    }
    return statuses;
}

void tell(int fd, const std::string &value)
{
    std::string line = value + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
        _exit(3);
}

}  // namespace

// Whether the process comes to sleep in the kernel (state S, waiting for
// a lock here) within some seconds.
bool waits_in_kernel(pid_t pid)
{
    for (int i = 0; i < 500; i++) {
        std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S')
            return true;
        usleep(10000);
    }
    return false;
}

class contention_test : public store_test {};

// Four processes put_file one member over and over: none of them is hurt
// by another's file (no SIGBUS from a file cut under its mapping), and the
// member reads one of the contents that were acknowledged.
TEST_F(contention_test, writers_of_one_member_neither_crash_nor_lose_it)
{
    for (int protection : {0, 1}) {
        SCOPED_TRACE(protection ? "encrypted" : "signed");
        for (int trial = 0; trial < 12; trial++) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            const std::string store = store_name + "." + std::to_string(protection) + "." +
                                      std::to_string(trial);
            const std::string name = protection ? "/shared" : file("shared", "");
            {
                storage st(store.c_str(), OWNER, 0, protection);
                ASSERT_EQ(st.put_file(name.c_str(), "first", 5), 0);
            }
            std::set<std::string> acked = {"first"};
            std::vector<int> statuses = in_children(4, [&](int i, int out) {
                for (int n = 0; n < 15; n++) {
                    // Sizes across page boundaries, so that the files grow.
                    std::string value = "w" + std::to_string(i) + "." + std::to_string(n) + ":";
                    value.resize(size_t(100 + (n * 7919 + i * 3331) % 30000), char('a' + i));
                    storage st(store.c_str(), OWNER, 0, protection);
                    if (st.put_file(name.c_str(), value.data(), value.size()) == 0)
                        tell(out, value);
                }
            }, acked);
            for (int status : statuses)
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            std::string seen = read_member(store, protection, name);
            EXPECT_TRUE(acked.count(seen)) << "reads [" << seen.substr(0, 40) << "]";
            shm_unlink(("/tarvo-ps:" + store + ":0:" + std::to_string(protection)).c_str());
        }
    }
}

// A store whose shared digest object cannot be had (another user keeps a
// directory in its name's place; a store name too long for the semaphore)
// still locks, and a commit still takes in what another object committed
// meanwhile: never a commit without a lock, never one over a newer index.
TEST_F(contention_test, store_without_shared_object_still_locks_and_reloads)
{
    const struct {
        const char *what;
        std::string store;
        bool squat;
    } cases[] = {
        {"another user's directory in the object's place", store_name + ".squatted", true},
        {"no semaphore", store_name + "." + std::string(230, 'n'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shm = "/dev/shm/tarvo-ps:" + c.store + ":0:0";
        if (c.squat) {
            root_open_to_all root;
            ASSERT_TRUE(root.ok());
            pid_t child = test_fork();
            if (child == 0) {
                if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                    _exit(1);
                _exit(mkdir(shm.c_str(), 0755) == 0 ? 0 : 2);
            }
            int status = -1;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::string x = file("x", "ex"), y = file("y", "why");
        {
            storage a(c.store.c_str(), OWNER, 0, 0);
            storage b(c.store.c_str(), OWNER, 0, 0);
            EXPECT_FALSE(a.m_lock->has_shared_digest());
            ASSERT_TRUE(a.lock());
            EXPECT_TRUE(a.m_lock->locked());
            EXPECT_FALSE(b.lock());
            a.unlock();
            a.add_file(x.c_str());
            ASSERT_TRUE(a.commit());
            b.add_file(y.c_str());
            EXPECT_TRUE(b.commit());
        }
        storage fresh(c.store.c_str(), OWNER, 0, 0);
        EXPECT_TRUE(fresh.contains_file(x.c_str()));
        EXPECT_TRUE(fresh.contains_file(y.c_str()));
        rmdir(shm.c_str());
    }
}

// Re-adding a signed member changed in place while another process
// commits the store: a commit that reports success has recorded the file
// as it is. An add that fails, or an entry another process's commit of the
// same member made stale, fails the commit instead of keeping the old entry.
TEST_F(contention_test, re_add_while_another_process_commits_is_recorded_or_fails)
{
    const std::string store = store_name + ".readd";
    std::string f = file("f", "zero"), g = file("g", "gee");
    {
        storage st(store.c_str(), OWNER, 0, 0);
        st.add_file(f.c_str());
        st.add_file(g.c_str());
        ASSERT_TRUE(st.commit());
    }
    pid_t committer = test_fork();
    if (committer == 0) {
        alarm(60);
        for (int n = 0; n < 400; n++) {
            storage st(store.c_str(), OWNER, 0, 0);
            std::string v = "gee " + std::to_string(n);
            st.put_file(g.c_str(), v.data(), v.size());
        }
        _exit(0);
    }
    int committed = 0, wrong = 0;
    for (int n = 0; n < 150; n++) {
        write_whole(f, "changed in place " + std::to_string(n));
        storage st(store.c_str(), OWNER, 0, 0);
        st.add_file(f.c_str());
        if (!st.commit())
            continue;
        committed++;
        storage fresh(store.c_str(), OWNER, 0, 0);
        if (fresh.verify_file(f.c_str()) != 1)
            wrong++;
    }
    kill(committer, SIGKILL);
    waitpid(committer, nullptr, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(committed, 100);

    // An add that fails, and one whose entry another object's commit of
    // the same member made stale, fail the commit; the index keeps what
    // the other committed.
    storage a(store.c_str(), OWNER, 0, 0);
    a.add_file((work_dir + "/missing").c_str());
    EXPECT_FALSE(a.commit());
    EXPECT_TRUE(a.commit());
    write_whole(f, "added by a");
    a.add_file(f.c_str());
    {
        write_whole(f, "added by b, later");
        storage b(store.c_str(), OWNER, 0, 0);
        b.add_file(f.c_str());
        ASSERT_TRUE(b.commit());
    }
    EXPECT_FALSE(a.commit());
    storage fresh(store.c_str(), OWNER, 0, 0);
    EXPECT_EQ(fresh.verify_file(f.c_str()), 1);
}

// Two objects make the same new encrypted store, each with a key of its
// own. A member written under the key the committed index does not hold
// is not committed under the other (its close fails), and the store reads
// whole afterwards; a later write takes the committed key.
TEST_F(contention_test, member_sealed_under_a_replaced_key_is_not_committed)
{
    const std::string store = store_name + ".newkey";
    storage b(store.c_str(), OWNER, 0, 1);
    std::unique_ptr<tarvo::p_file> m(b.member("m"));
    ASSERT_TRUE(m->p_open(O_RDWR | O_CREAT));
    ASSERT_EQ(m->p_write(0, "from b", 6), 6);
    {
        storage a(store.c_str(), OWNER, 0, 1);
        ASSERT_EQ(a.put_file("n", "from a", 6), 0);
    }
    EXPECT_NE(m->p_close(), 0);
    m.reset();
    EXPECT_EQ(read_member(store, 1, "/n"), "from a");
    EXPECT_NE(read_member(store, 1, "/m"), "<unreadable>");
    ASSERT_EQ(b.put_file("m", "b again", 7), 0);
    EXPECT_EQ(read_member(store, 1, "/m"), "b again");
    EXPECT_EQ(read_member(store, 1, "/n"), "from a");
}

// A put_file killed between moving the member aside and its commit leaves
// the committed content aside and an unfinished file in the member's
// place. A rename onto the member, or a writer that cuts it, whose commit
// then fails (its index cannot be written) leaves the member reading its
// committed content: the copy aside is never replaced by the unfinished
// file.
TEST_F(contention_test, failed_change_after_a_killed_put_keeps_the_committed_copy)
{
    const struct {
        const char *what;
        int protection;
        bool rename;
    } cases[] = {
        {"rename onto it, encrypted", 1, true},
        {"writer that cuts it, encrypted", 1, false},
        {"rename onto it, signed", 0, true},
        {"writer that cuts it, signed", 0, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string store = store_name + ".aside" + std::to_string(n++);
        const std::string target = c.protection ? "/e0" : file("s0." + store, "");
        const std::string source = c.protection ? "/e1" : file("s1." + store, "");
        std::string target_path;
        {
            storage st(store.c_str(), OWNER, 0, c.protection);
            ASSERT_EQ(st.put_file(target.c_str(), "zero, committed", 15), 0);
            ASSERT_EQ(st.put_file(source.c_str(), "one, committed", 14), 0);
            std::unique_ptr<tarvo::p_file> m(st.member(target.c_str()));
            target_path = m->p_path();
        }
        // What the killed put_file left.
        ASSERT_EQ(rename(target_path.c_str(), (target_path + ".ps-old").c_str()), 0);
        write_whole(target_path, "part of a new file, never committed, longer than the first");
        {
            storage st(store.c_str(), OWNER, 0, c.protection);
            // The index cannot be written: its temporary name is taken.
            const std::string index = st.index_path();
            const size_t slash = index.rfind('/');
            const std::string blocker =
                index.substr(0, slash + 1) + "." + index.substr(slash + 1) + "~";
            ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
            write_whole(blocker + "/x", "");
            if (c.rename) {
                st.rename(source.c_str(), target.c_str());
                EXPECT_FALSE(st.commit());
            } else {
                std::unique_ptr<tarvo::p_file> m(st.member(target.c_str()));
                ASSERT_TRUE(m->p_open(O_RDWR | O_TRUNC));
                ASSERT_EQ(m->p_write(0, "new", 3), 3);
                EXPECT_NE(m->p_close(), 0);
            }
            remove_tree(blocker);
        }
        EXPECT_EQ(read_member(store, c.protection, target), "zero, committed");
        EXPECT_EQ(read_member(store, c.protection, source), "one, committed");
    }
}

// While another process holds the store's lock (a put_file of the new
// name may have made its new file and not yet committed), a rename of an
// encrypted member puts nothing at the new name: it waits for the lock.
TEST_F(contention_test, encrypted_rename_waits_for_the_store_lock)
{
    const std::string store = store_name + ".renlock";
    {
        storage st(store.c_str(), OWNER, 0, 1);
        ASSERT_EQ(st.put_file("/a", "renamed", 7), 0);
    }
    storage holder(store.c_str(), OWNER, 0, 1);
    std::string new_path;
    {
        std::unique_ptr<tarvo::p_file> m(holder.member("/b"));
        new_path = m->p_path();
    }
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = test_fork();
    if (child == 0) {
        alarm(30);
        storage st(store.c_str(), OWNER, 0, 1);
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(3);
        st.rename("/a", "/b");
        _exit(st.commit() ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_TRUE(holder.lock());
    ASSERT_EQ(write(go[1], &c, 1), 1);
    usleep(300000);
    struct stat st;
    EXPECT_NE(lstat(new_path.c_str(), &st), 0) << "a file at the new name under another's lock";
    holder.unlock();
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_member(store, 1, "/b"), "renamed");
    EXPECT_EQ(read_member(store, 1, "/a"), "<absent>");
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

// A reader without the lock that finds a member failing its check while
// another process changes it (the writer holds the store's lock, its new
// content not yet committed) reads the committed state once that change
// has ended: it never reports the member unreadable.
TEST_F(contention_test, reader_during_a_change_reads_old_or_new)
{
    const struct {
        const char *what;
        int protection;
        bool verify;  // verify_file instead of get_file
    } cases[] = {
        {"encrypted, get_file", 1, false},
        {"signed, get_file", 0, false},
        {"signed, verify_file", 0, true},
    };
    int n = 0;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        const int protection = row.protection;
        const std::string store = store_name + ".reader" + std::to_string(n++);
        const std::string name = protection ? "/m" : file("m" + store, "");
        {
            storage st(store.c_str(), OWNER, 0, protection);
            ASSERT_EQ(st.put_file(name.c_str(), "old content", 11), 0);
        }
        // The reader is made first: a child of a process holding the lock
        // would count as its holder.
        int out[2], go[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t reader = test_fork();
        if (reader == 0) {
            alarm(30);
            close(out[0]);
            // Its store object loaded before the change begins.
            storage st(store.c_str(), OWNER, 0, protection);
            char c = 0;
            if (!st.contains_file(name.c_str()))
                _exit(3);
            tell(out[1], "ready");
            if (read(go[0], &c, 1) != 1)
                _exit(3);
            tell(out[1], "started");
            unsigned char *data = nullptr;
            size_t size = 0;
            if (row.verify)
                tell(out[1], st.verify_file(name.c_str()) == 1 ? "verified" : "<unreadable>");
            else if (st.get_file(name.c_str(), &data, &size) != 0)
                tell(out[1], "<unreadable>");
            else
                tell(out[1], std::string(reinterpret_cast<char *>(data), size));
            free(data);
            _exit(0);
        }
        close(out[1]);
        char ready[6] = {};
        ASSERT_EQ(read(out[0], ready, 6), 6);
        storage writer(store.c_str(), OWNER, 0, protection);
        ASSERT_TRUE(writer.lock());
        std::unique_ptr<tarvo::p_file> m(writer.member(name.c_str()));
        ASSERT_TRUE(m->p_open(O_RDWR | O_TRUNC));
        ASSERT_EQ(m->p_write(0, "new content, longer", 19), 19);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        char started[8] = {};
        ASSERT_EQ(read(out[0], started, 8), 8);
        // The reader meets the changed file while the lock is held, and
        // waits (for the lock) before the change ends.
        EXPECT_TRUE(waits_in_kernel(reader)) << "the reader never waited";
        EXPECT_EQ(m->p_close(), 0);
        writer.unlock();
        std::string seen;
        char buf[256];
        ssize_t got;
        while ((got = read(out[0], buf, sizeof buf)) > 0)
            seen.append(buf, size_t(got));
        for (int fd : {out[0], go[0], go[1]})
            close(fd);
        waitpid(reader, nullptr, 0);
        EXPECT_TRUE(seen == "old content\n" || seen == "new content, longer\n" ||
                    seen == "verified\n")
            << seen;
    }
}
