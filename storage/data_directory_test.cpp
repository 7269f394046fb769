// The data directory of encrypted stores: a directory on its path that is
// swapped for a link, or that belongs to another user, after the store was
// opened never redirects a member's data file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/test_fixture.h"

using tarvo::storage;

namespace {

const std::string BASE = "/tmp/ks-datadir";
const std::string DATA = BASE + "/data/";
const std::string ELSEWHERE = BASE + "/elsewhere";

std::string only_entry(const std::string &dir)
{
    std::string name;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            name = e->d_name;
    if (d)
        closedir(d);
    return name;
}

int entries(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            n++;
    if (d)
        closedir(d);
    return n;
}

}  // namespace

using data_directory_test = store_test;

TEST_F(data_directory_test, swapped_or_foreign_directory_is_never_written_through)
{
    const struct {
        const char *what;
        void (*change)();
    } cases[] = {
        {"link to elsewhere",
         []() {
             ASSERT_EQ(rename(DATA.substr(0, DATA.size() - 1).c_str(), (BASE + "/old").c_str()), 0);
             ASSERT_EQ(symlink(ELSEWHERE.c_str(), DATA.substr(0, DATA.size() - 1).c_str()), 0);
         }},
        {"parent link to elsewhere",
         []() {
             ASSERT_EQ(rename(BASE.c_str(), (BASE + ".moved").c_str()), 0);
             ASSERT_EQ(mkdir(BASE.c_str(), 0755), 0);
             ASSERT_EQ(symlink((BASE + ".moved/elsewhere").c_str(), DATA.substr(0, DATA.size() - 1).c_str()), 0);
             ASSERT_EQ(mkdir(ELSEWHERE.c_str(), 0755), 0);
         }},
        {"directory of another user",
         []() { ASSERT_EQ(chown(DATA.c_str(), 65534, 65534), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(BASE);
        remove_tree(BASE + ".moved");
        ASSERT_EQ(mkdir(BASE.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(ELSEWHERE.c_str(), 0755), 0);
        ASSERT_EQ(set_alternative_storage_root(DATA.c_str()), 1);
        {
            storage st(store_name.c_str(), "UID::0", 0, 1);
            ASSERT_EQ(st.put_file("first", "1", 1), 0);
            EXPECT_EQ(entries(DATA), 1);
            const std::string member = only_entry(DATA);
            c.change();
            EXPECT_NE(st.put_file("second", "2", 1), 0);
            unsigned char *data = nullptr;
            size_t size = 0;
            EXPECT_NE(st.get_file("first", &data, &size), 0);
            free(data);
            // Nor is a file of that name elsewhere removed in its place.
            write_whole(ELSEWHERE + "/" + member, "not the store's");
            st.remove_file("first");
            EXPECT_EQ(read_whole(ELSEWHERE + "/" + member), "not the store's");
            unlink((ELSEWHERE + "/" + member).c_str());
        }
        EXPECT_EQ(entries(ELSEWHERE), 0);
        EXPECT_EQ(entries(BASE + ".moved/elsewhere"), 0);
        set_alternative_storage_root("/home/user/.tarvo/ps/.e/");
        TearDown();
        SetUp();
    }
    remove_tree(BASE);
    remove_tree(BASE + ".moved");
}

// The index directory is reached the same way: a link that another user
// could have made (in a directory writable by others), or a directory of
// another user on the way, is neither read through nor written through,
// and the commit that would write there fails. A link of the system's own
// (root's, in a directory only root writes) is followed.
TEST_F(data_directory_test, index_directory_behind_a_foreign_link_is_never_written_through)
{
    const std::string ps = "/home/user/.tarvo/ps", index_dir = ps + "/Ge";
    const struct {
        const char *what;
        void (*change)(const std::string &ps, const std::string &dir);
        bool followed;
    } cases[] = {
        {"link in a directory writable by others",
         [](const std::string &ps, const std::string &dir) {
             ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
             ASSERT_EQ(symlink(ELSEWHERE.c_str(), dir.c_str()), 0);
             ASSERT_EQ(chmod(ps.c_str(), 0777), 0);
         },
         false},
        {"link in a directory of another user",
         [](const std::string &ps, const std::string &dir) {
             ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
             ASSERT_EQ(symlink(ELSEWHERE.c_str(), dir.c_str()), 0);
             ASSERT_EQ(chown(ps.c_str(), 65534, 65534), 0);
         },
         false},
        {"directory of another user",
         [](const std::string &, const std::string &dir) {
             ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
         },
         false},
        {"the system's own link",
         [](const std::string &, const std::string &dir) {
             ASSERT_EQ(rename(dir.c_str(), (dir + ".real").c_str()), 0);
             ASSERT_EQ(symlink((dir + ".real").c_str(), dir.c_str()), 0);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(BASE);
        ASSERT_EQ(mkdir(BASE.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(ELSEWHERE.c_str(), 0755), 0);
        {
            storage st(store_name.c_str(), "UID::0", 0, 1);
            ASSERT_EQ(st.put_file("first", "1", 1), 0);
            ASSERT_EQ(std::string(st.index_path()), index_dir + "/" + store_name);
            c.change(ps, index_dir);
            storage other(store_name.c_str(), "UID::0", 0, 1);
            EXPECT_EQ(other.commit(), c.followed);
            EXPECT_EQ(st.put_file("second", "2", 1) == 0, c.followed);
        }
        EXPECT_EQ(entries(ELSEWHERE), 0);
        chmod(ps.c_str(), 0755);
        chown(ps.c_str(), 0, 0);
        TearDown();
        SetUp();
    }
    remove_tree(BASE);
}
