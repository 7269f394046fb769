// Signed members: open modes and their refusals, reads and writes through
// the mapping, growth and trimming of the backing file, the digest check,
// the writer's file lock between processes and a member outliving its
// store object.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>

#include "storage/test_fixture.h"
#include "support/test_process.h"

using tarvo::p_file;
using tarvo::storage;

namespace {

// Passed as the owner argument to the stores built in SetUp and in the lock test's child, so both
// processes open the store alike; the store reopened in the growth test is built without it.
const char *OWNER = "UID::0";

}  // namespace

// Each test gets its own storage over store_name, built after the base SetUp and destroyed before
// the base TearDown runs.
class p_file_test : public store_test {
protected:
    void SetUp() override
    {
        store_test::SetUp();
        st.reset(new storage(store_name.c_str(), OWNER, 0, 0));
        // The tests below take the store's access mode to be 0; any other mode stops the test
        // here, before later checks fail for a less clear reason.
        ASSERT_EQ(st->access_mode(), 0);
    }
    void TearDown() override
    {
        // Resetting here keeps the store's destruction ahead of the base teardown; after the
        // destroyed-store test has already reset st, this is a no-op.
        st.reset();
        store_test::TearDown();
    }
    // The returned pointer owns the member, which can outlive st, as the destroyed-store test
    // relies on.
    std::unique_ptr<p_file> member(const std::string &path)
    {
        return std::unique_ptr<p_file>(st->member(path.c_str()));
    }
    std::unique_ptr<storage> st;
};

TEST_F(p_file_test, open_modes_decide_what_may_be_done)
{
    std::string path = file("m", "0123456789");
    st->add_file(path.c_str());
    auto m = member(path);
    char buf[16];

    errno = 0;
    syslog_capture log;
    // O_WRONLY and O_RDWR together give the flag value 3, which the refusal reports in octal as
    // 003.
    EXPECT_FALSE(m->p_open(O_WRONLY | O_RDWR));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(has_report(log, "int_open: odd flags 003"));

    ASSERT_TRUE(m->p_open(O_WRONLY));
    EXPECT_EQ(m->p_read(0, buf, 4), -1);
    EXPECT_EQ(errno, EBADF);
    m->p_close();

    ASSERT_TRUE(m->p_open(O_RDONLY));
    EXPECT_EQ(m->p_write(0, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(m->p_trunc(0), -1);
    EXPECT_EQ(errno, EBADF);
    // Reads are clamped to the content.
    EXPECT_EQ(m->p_read(10, buf, 4), 0);
    // Offset 99 lies past the 10 bytes of content and, like offset 10, gives 0 bytes rather than
    // an error; only a negative offset is an error.
    EXPECT_EQ(m->p_read(99, buf, 4), 0);
    EXPECT_EQ(m->p_read(-1, buf, 4), -1);
    // From offset 8 only 10 - 8 = 2 bytes remain, so a 4-byte read returns 2.
    ASSERT_EQ(m->p_read(8, buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(m->p_read(0, nullptr, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    m->p_close();
    m->p_close();  // closing twice only takes and releases the store lock
}

TEST_F(p_file_test, backing_file_grows_in_pages_and_is_trimmed_at_close)
{
    std::string path = work_dir + "/grow";
    auto m = member(path);
    ASSERT_TRUE(m->p_open(O_RDWR | O_CREAT));
    // A member created empty already has one page of backing file; after 4096 bytes are written it
    // has 8192, a page more than the content, until close cuts it to the content length.
    EXPECT_EQ(file_size(path), 4096);
    EXPECT_EQ(m->p_write(0, "", 0), 0);
    std::string page(4096, 'p');
    ASSERT_EQ(m->p_write(0, page.data(), 4096), 4096);
    EXPECT_EQ(file_size(path), 8192);
    m->p_close();
    EXPECT_EQ(file_size(path), 4096);
    EXPECT_EQ(read_whole(path), page);

    // The close committed the new member with its digest and size.
    storage again(store_name.c_str(), 0, 0);
    // again is a separate store object built from the same name, so a pass here depends on what
    // the close committed, not on st's state in memory.
    EXPECT_EQ(again.verify_file(path.c_str()), 1);
    // This local st hides the fixture's st for the rest of the test.
    struct stat st;
    ASSERT_EQ(again.stat_file(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
}

TEST_F(p_file_test, truncation_and_writes_beyond_the_end_give_zeros)
{
    std::string path = file("t", "abcdefghij");
    st->add_file(path.c_str());
    auto m = member(path);
    ASSERT_TRUE(m->p_open(O_RDWR));
    ASSERT_EQ(m->p_trunc(3), 0);
    ASSERT_EQ(m->p_write(6, "Z", 1), 1);  // bytes 3..5 were cut and read as zeros
    ASSERT_EQ(m->p_trunc(9), 0);          // extends with zeros
    m->p_close();
    // Traced: trunc(3) leaves "abc", the write at 6 makes 7 bytes with three zeros before Z, and
    // trunc(9) adds two more zeros.
    EXPECT_EQ(read_whole(path), std::string("abc\0\0\0Z\0\0", 9));

    ASSERT_TRUE(m->p_open(O_RDWR));
    ASSERT_EQ(m->p_trunc(0), 0);
    // Unlike a created member, which keeps a page in reserve, a member cut to 0 has an empty
    // backing file even before close.
    EXPECT_EQ(file_size(path), 0);
    m->p_close();
    EXPECT_EQ(read_whole(path), "");
    EXPECT_EQ(st->verify_file(path.c_str()), 1);
    EXPECT_EQ(st->verify_content(path.c_str(), "", 0), 1);
}

TEST_F(p_file_test, content_changed_behind_the_store_fails_the_open)
{
    std::string path = file("c", "original");
    st->add_file(path.c_str());
    // The file changes after add_file recorded it, so its content no longer matches the recorded
    // digest.
    write_whole(path, "tampered");
    auto m = member(path);
    syslog_capture log;
    errno = 0;
    EXPECT_FALSE(m->p_open(O_RDONLY));
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(has_report(log, "Corrupted data '" + path + "'"));
    // The refused open leaves the member closed, and the record keeps the digest of "original".
    EXPECT_FALSE(m->is_open());
    EXPECT_EQ(st->verify_file(path.c_str()), 0);
    EXPECT_EQ(st->verify_content(path.c_str(), "tampered", 8), 0);
    EXPECT_EQ(st->verify_content(path.c_str(), "original", 8), 1);

    // Adding it again records the file as it is now.
    st->add_file(path.c_str());
    EXPECT_EQ(st->verify_content(path.c_str(), "tampered", 8), 1);
    // One changed letter is enough to fail the check against the record just taken.
    write_whole(path, "Tampered");

    // A refused writer's open leaves the file as it found it.
    EXPECT_FALSE(m->p_open(O_RDWR));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(read_whole(path), "Tampered");

    // O_TRUNC counts as fresh content: no check.
    ASSERT_TRUE(m->p_open(O_RDWR | O_TRUNC));
    m->p_close();
    // The close committed the emptied content, so the record matches the file again.
    EXPECT_EQ(st->verify_file(path.c_str()), 1);
}

// Adding a member again after its file grew records the whole file as it
// is now, not the digest of its old length that the failed check took.
TEST_F(p_file_test, member_added_again_after_it_grew_records_its_present_content)
{
    std::string path = file("g", "short");
    st->add_file(path.c_str());
    ASSERT_TRUE(st->commit());
    write_whole(path, std::string(9000, 'g'));
    // The record still describes the 5 bytes of "short", while the file holds 9000.
    EXPECT_EQ(st->verify_file(path.c_str()), 0);
    st->add_file(path.c_str());
    ASSERT_TRUE(st->commit());
    EXPECT_EQ(st->verify_file(path.c_str()), 1);
    EXPECT_EQ(st->verify_content(path.c_str(), std::string(9000, 'g').data(), 9000), 1);
}

TEST_F(p_file_test, file_shorter_than_its_recorded_size_is_refused)
{
    std::string path = file("s", std::string(10000, 'q'));
    st->add_file(path.c_str());
    // The file shrinks from the 10000 bytes recorded to 1.
    write_whole(path, "q");
    auto m = member(path);
    errno = 0;
    EXPECT_FALSE(m->p_open(O_RDONLY));
    EXPECT_EQ(errno, EACCES);
    unsigned char *data = nullptr;
    size_t size = 1;
    EXPECT_EQ(st->get_file(path.c_str(), &data, &size), -1);
    // The refused get_file leaves data null, as it was passed in.
    EXPECT_EQ(data, nullptr);
}

// A member's file swapped for a FIFO or a directory is refused at once,
// never waited on.
TEST_F(p_file_test, member_that_is_no_regular_file_is_refused_at_once)
{
    std::string path = file("f", "content");
    st->add_file(path.c_str());
    for (const char *kind : {"fifo", "directory"}) {
        SCOPED_TRACE(kind);
        // Whichever of a regular file or the previous round's directory is at path goes; the call
        // that does not apply just fails.
        unlink(path.c_str());
        rmdir(path.c_str());
        ASSERT_EQ(std::string(kind) == "fifo" ? mkfifo(path.c_str(), 0644) : mkdir(path.c_str(), 0755), 0);
        for (int flags : {O_RDONLY, O_RDWR}) {
            // Each open runs in a child so that an open that blocks is cut off by the alarm, which
            // kills the child by a signal and is reported as waited on; exit 1 means the open
            // succeeded.
            pid_t child = test_fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(10);
                auto m = member(path);
                // _exit ends the child without unwinding the fixture or running the test
                // framework's exit handlers.
                _exit(m->p_open(flags) ? 1 : 0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "waited on it" : "opened it") << ", flags " << flags;
        }
    }
    // The directory round runs last, so a directory is what is left at path.
    rmdir(path.c_str());
}

// A reader reads the content its open checked: a file another process
// rewrites or cuts short afterwards changes nothing it reads and never
// faults it.
TEST_F(p_file_test, reader_keeps_the_content_its_open_checked)
{
    const std::string content(10000, 'c');
    std::string path = file("r", content);
    st->add_file(path.c_str());
    for (const char *change : {"rewritten", "cut short"}) {
        SCOPED_TRACE(change);
        // Each round starts from the recorded content, since the round before rewrote or cut the
        // file.
        write_whole(path, content);
        pid_t child = test_fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto m = member(path);
            // Distinct exit codes tell apart a refused open (2), a failed cut (3) and a wrong read
            // (1) in the parent's message.
            if (!m->p_open(O_RDONLY))
                _exit(2);
            if (std::string(change) == "rewritten")
                write_whole(path, std::string(content.size(), 'X'));
            else if (truncate(path.c_str(), 0) != 0)
                _exit(3);
            std::string got(content.size(), '\0');
            // The open has already passed when the file changes, so a read of anything but the
            // 10000 'c' bytes, or a signal from a mapping of the cut file, fails the round.
            ssize_t n = m->p_read(0, &got[0], got.size());
            _exit(n == ssize_t(content.size()) && got == content ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
    }
}

TEST_F(p_file_test, zero_sized_member_adopts_its_digest)
{
    std::string path = file("z", "");
    st->add_file(path.c_str());
    // The record says 0 bytes while the file now holds 22.
    write_whole(path, "grown behind the store");
    auto m = member(path);
    EXPECT_TRUE(m->p_open(O_RDONLY));
    char buf[8];
    // The open succeeds despite the change, and the read still returns no bytes.
    EXPECT_EQ(m->p_read(0, buf, sizeof buf), 0);
}

TEST_F(p_file_test, permission_bits_of_the_record_count_without_override)
{
    std::string path = file("p", "secret");
    st->add_file(path.c_str());
    auto m = member(path);
    // A recorded mode that refuses even the owner; root's override grants.
    ASSERT_EQ(m->p_chmod(0100000), 0);
    struct stat rec;
    ASSERT_EQ(st->stat_file(path.c_str(), &rec), 0);
    EXPECT_EQ(rec.st_mode, 0100000u);
    EXPECT_TRUE(m->p_open(O_RDONLY));
    m->p_close();
    struct stat disk;
    ASSERT_EQ(stat(path.c_str(), &disk), 0);
    // p_chmod changed only the record, not the file on disk.
    EXPECT_NE(disk.st_mode, 0100000u);  // the file keeps its own mode
}

TEST_F(p_file_test, second_writer_in_another_process_fails_on_the_lock)
{
    std::string path = file("w", "shared");
    st->add_file(path.c_str());
    // Committed before the fork so the store the child builds from store_name lists the member
    // too.
    ASSERT_TRUE(st->commit());
    auto m = member(path);
    ASSERT_TRUE(m->p_open(O_RDWR));
    pid_t child = test_fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        storage other(store_name.c_str(), OWNER, 0, 0);
        std::unique_ptr<p_file> w(other.member(path.c_str()));
        bool opened = w->p_open(O_RDWR);
        // errno is saved at once, as the reader's open below may change it.
        int e = errno;
        std::unique_ptr<p_file> r(other.member(path.c_str()));
        bool reader = r->p_open(O_RDONLY);
        // Only a refused writer with EWOULDBLOCK alongside a granted reader passes: the lock bars
        // a second writer, not readers.
        _exit(!opened && e == EWOULDBLOCK && reader ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    m->p_close();
}

TEST_F(p_file_test, member_of_a_destroyed_store_fails_with_einval)
{
    std::string path = file("d", "data");
    st->add_file(path.c_str());
    auto m = member(path);
    ASSERT_TRUE(m->p_open(O_RDONLY));
    // The member stays open while its store is destroyed.
    st.reset();
    char buf[4];
    errno = 0;
    EXPECT_EQ(m->p_read(0, buf, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    struct stat rec;
    EXPECT_EQ(m->p_stat(&rec), -1);
    EXPECT_FALSE(m->p_open(O_RDONLY));
    // p_close still runs on an orphaned member and leaves it closed.
    m->p_close();
    EXPECT_FALSE(m->is_open());
}

TEST_F(p_file_test, rename_moves_the_entry_and_keeps_links)
{
    std::string a = file("a", "alpha"), b = work_dir + "/b";
    st->add_file(a.c_str());
    st->add_link("to-a", a.c_str());
    auto m = member(a);
    ASSERT_EQ(m->p_rename(b.c_str()), 0);
    EXPECT_STREQ(m->name(), b.c_str());
    EXPECT_FALSE(st->contains_file(a.c_str()));
    EXPECT_TRUE(st->contains_file(b.c_str()));
    std::string target;
    st->read_link("to-a", target);
    // The link still names the old path: the rename moves the entry but leaves links as they were.
    EXPECT_EQ(target, a);
    EXPECT_EQ(m->p_rename(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}
