/*
 * Runs tarvo_open_regular_file and tarvo_read_regular_file against a fresh temporary directory
 * that holds a regular file, a FIFO, a symbolic link and missing names, and checks each row's
 * descriptor or errno value. alarm(10) bounds each loop, so an open that waited on the FIFO ends
 * the test by SIGALRM instead of hanging it. alarm(0) cancels the timer once the rows are done.
 */
#include "support/tarvo_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Every kind of file at the path: only a regular file opens, and nothing
// waits (the alarm ends a test that does).
TEST(TarvoOpenRegularFile, OnlyARegularFileOpensAndNothingWaits)
{
    char tmpl[] = "/tmp/tarvo-file-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string file = dir + "/file", fifo = dir + "/fifo", link = dir + "/link";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link points at the regular file, so it opens with no extra flags and fails with ELOOP
    // under O_NOFOLLOW.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    struct row {
        std::string path;
        int flags;
        int error;  // 0: opens
    } rows[] = {
        {file, 0, 0},
        {link, 0, 0},
        {link, O_NOFOLLOW, ELOOP},
        {fifo, 0, EINVAL},
        {dir, 0, EISDIR},
        {"/dev/null", 0, EINVAL},
        {dir + "/missing", 0, ENOENT},
    };
    alarm(10);
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        errno = 0;
        int got = tarvo_open_regular_file(r.path.c_str(), r.flags);
        if (r.error == 0) {
            EXPECT_GE(got, 0);
            // Every descriptor returned must carry close-on-exec.
            EXPECT_EQ(fcntl(got, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(got);
        } else {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(errno, r.error);
        }
    }
    alarm(0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The whole file or an error, never more than the cap, never waiting.
TEST(TarvoReadRegularFile, WholeContentOrTheReason)
{
    char tmpl[] = "/tmp/tarvo-read-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    auto put = [&](const std::string &name, const std::string &content) {
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
    };
    // With i * 13 taken modulo 256 the content holds NUL bytes, starting with big[0]. Comparing it
    // as std::string(bytes, size) therefore checks the length and not just a C string.
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 13);
    put("empty", "");
    put("text", "some text\n");
    put("big", big);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    struct row {
        std::string name;
        size_t max;
        int error;
        std::string content;
    } rows[] = {
        {"empty", 16, 0, ""},
        {"text", 10, 0, "some text\n"},
        {"text", 9, EFBIG, ""},
        {"big", 1 << 20, 0, big},
        {"fifo", 16, EINVAL, ""},
        {".", 16, EISDIR, ""},
        {"missing", 16, ENOENT, ""},
    };
    alarm(10);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name + " max " + std::to_string(r.max));
        // Seeded with non-null junk, so that the failure rows prove the function resets *bytes to
        // null and *size to 0. free then gets null in those rows.
        char *bytes = reinterpret_cast<char *>(1);
        size_t size = 7;
        EXPECT_EQ(tarvo_read_regular_file((dir + "/" + r.name).c_str(), r.max, &bytes, &size),
                  r.error);
        if (r.error == 0) {
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(std::string(bytes, size), r.content);
            // Text readers may rely on the NUL behind the bytes.
            EXPECT_EQ(bytes[size], '\0');
        } else {
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(size, 0u);
        }
        free(bytes);
    }
    alarm(0);
    std::string cmd = "rm -rf '" + dir + "'";
    // The temporary tree is removed only after the alarm is cleared, and the removal must succeed.
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
