// Names of users and groups from account files of many lines: a name is
// translated without reading the whole file again, and a file that
// changes while the process runs is read anew. Runs in the sandbox, on
// the device's own "/etc/passwd".
#include "creds/creds.h"
#include "sim/testing/call_fault.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int ACCOUNTS = 3000;

// Bytes this process has read so far (all files and devices together).
long long bytes_read()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

std::string account_lines(int count, int first_id)
{
    std::string text = "root:x:0:0:root:/root:/bin/sh\n";
    for (int i = 0; i < count; i++)
        text += "user" + std::to_string(i) + ":x:" + std::to_string(first_id + i) +
                ":100::/home/user" + std::to_string(i) + ":/bin/sh\n";
    return text;
}

void write_passwd(const std::string &text)
{
    // A new file put in place, as an editor or an installer would.
    std::ofstream("/etc/passwd.new") << text;
    ASSERT_EQ(rename("/etc/passwd.new", "/etc/passwd"), 0);
}

class ManyAccounts : public testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream in("/etc/passwd");
        std::stringstream s;
        s << in.rdbuf();
        kept_ = s.str();
    }
    void TearDown() override { write_passwd(kept_); }

private:
    std::string kept_;
};

// Translating every account of the file reads about the file once: before,
// each name read the whole file again (quadratic in the accounts).
TEST_F(ManyAccounts, EachNameCostsNoReadOfTheFile)
{
    const std::string text = account_lines(ACCOUNTS, 20000);
    write_passwd(text);
    ASSERT_GE(bytes_read(), 0) << "no /proc/self/io";
    // What translating a number costs (the kernel's answer first), the
    // same number of times: the names may add only the file's reading.
    long long before = bytes_read();
    for (int i = 0; i < ACCOUNTS; i++) {
        long v = -1;
        std::string number = "UID::" + std::to_string(20000 + i);
        ASSERT_EQ(creds_from_text(number.c_str(), &v), 1);
    }
    long long numbers = bytes_read() - before;
    before = bytes_read();
    for (int i = 0; i < ACCOUNTS; i++) {
        long v = -1;
        std::string name = "UID::user" + std::to_string(i);
        ASSERT_EQ(creds_from_text(name.c_str(), &v), 1) << name;
        ASSERT_EQ(v, 20000 + i) << name;
    }
    long long names = bytes_read() - before;
    EXPECT_LT(names - numbers, 4 * (long long)text.size())
        << "names read " << names << " bytes, numbers " << numbers << ", the file has "
        << text.size();
    // The other way round too.
    before = bytes_read();
    for (int i = 0; i < ACCOUNTS; i++) {
        char buf[64];
        ASSERT_GT(creds_to_text(1, 20000 + i, buf, sizeof buf), 0);
        ASSERT_EQ(std::string(buf), "UID::user" + std::to_string(i));
    }
    EXPECT_LT(bytes_read() - before - numbers, 4 * (long long)text.size());
}

// A read of the file that fails is no account that is absent: at every
// call of the look-up in turn an I/O error may cost that look-up, never a
// later one of the unchanged file.
TEST_F(ManyAccounts, AFailedReadIsNotAnAbsentName)
{
    using ks_sim::testing::call_fault;
    ASSERT_TRUE(call_fault::available()) << "runs inside ks-sandbox only";
    write_passwd(account_lines(10, 20000));
    bool struck = true;
    for (long n = 1; struck && n < 100; n++) {
        SCOPED_TRACE("EIO at call " + std::to_string(n));
        fflush(nullptr);
        pid_t child = test_fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            long v = -1;
            call_fault::arm(n, EIO);
            creds_from_text("UID::user9", &v);
            bool hit = false;
            call_fault::count(&hit);
            call_fault::disarm();
            v = -1;
            bool found = creds_from_text("UID::user9", &v) == 1 && v == 20009;
            _exit((found ? 0 : 1) | (hit ? 2 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        struck = (WEXITSTATUS(status) & 2) != 0;
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the name stays absent after the failed read";
    }
    EXPECT_FALSE(struck) << "the look-up never ran without a fault";
}

// A file changed, replaced or removed while the process runs: the next
// look-up sees it as it is now.
TEST_F(ManyAccounts, AChangedFileIsReadAgain)
{
    write_passwd(account_lines(10, 20000));
    long v = -1;
    ASSERT_EQ(creds_from_text("UID::user3", &v), 1);
    EXPECT_EQ(v, 20003);
    EXPECT_EQ(creds_from_text("UID::user12", &v), -1);

    // Replaced: other ids, one more account.
    write_passwd(account_lines(13, 30000));
    EXPECT_EQ(creds_from_text("UID::user3", &v), 1);
    EXPECT_EQ(v, 30003);
    EXPECT_EQ(creds_from_text("UID::user12", &v), 1);
    EXPECT_EQ(v, 30012);

    // Appended to in place (the same file).
    {
        std::ofstream out("/etc/passwd", std::ios::app);
        out << "late:x:777:100::/:/bin/sh\n";
    }
    EXPECT_EQ(creds_from_text("UID::late", &v), 1);
    EXPECT_EQ(v, 777);
    char buf[64];
    EXPECT_EQ(creds_to_text(1, 777, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "UID::late");

    // The first line of a name or an id counts, as before.
    write_passwd("dup:x:1:1::/:/bin/sh\ndup:x:2:1::/:/bin/sh\nother:x:1:1::/:/bin/sh\n");
    EXPECT_EQ(creds_from_text("UID::dup", &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(creds_to_text(1, 1, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "UID::dup");

    // Gone: no names at all.
    ASSERT_EQ(unlink("/etc/passwd"), 0);
    EXPECT_EQ(creds_from_text("UID::dup", &v), -1);
    EXPECT_EQ(creds_to_text(1, 1, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "UID::1");
}

}  // namespace
