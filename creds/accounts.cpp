// Names of users and groups, read from the account files themselves. The
// C library's lookups would consult "/etc/nsswitch.conf" and whatever it
// names, opened in ways that wait on a FIFO or a terminal in a file's
// place; the boot's road must not, so the files are read here through the
// opener that refuses anything but a regular file, and no further.
//
// A policy translates one name per account, so a file is read once and
// kept with its accounts sorted by name and by id for as long as it stays the
// same file: each look-up only compares the file's status with the one it
// had when it was read, and a file that was replaced or changed since is
// read again.
#include "creds/internal.h"

#include "support/tarvo_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A device has tens of accounts, but the files are not signed: one edited
// to hold 100,000 short accounts (2 MB) is still read.
constexpr off_t ACCOUNT_FILE_MAX = 2 << 20;

// What tells one version of a file from another without reading it.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    static file_identity of(const struct stat &st)
    {
        file_identity f;
        f.device = st.st_dev;
        f.inode = st.st_ino;
        f.size = st.st_size;
        f.modified = st.st_mtim;
        f.changed = st.st_ctim;
        return f;
    }
    bool operator==(const file_identity &o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// One account file as it was read: its accounts in file order (names
// pointing into the file's text), and their positions sorted by name and
// by id, each sort stable so that the first line of a name or an id comes
// first among its equals.
struct account {
    uint32_t at;      // the name's offset in the text
    uint32_t length;  // and its length
    long id;
};
struct account_table {
    bool readable = false;
    file_identity identity;
    std::string text;
    std::vector<account> accounts;
    std::vector<uint32_t> by_name, by_id;

    void clear()
    {
        text.clear();
        accounts.clear();
        by_name.clear();
        by_id.clear();
    }
    std::string_view name_of(const account &a) const
    {
        return std::string_view(text).substr(a.at, a.length);
    }
    // The first account of the name, or null.
    const account *named(std::string_view name) const
    {
        auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                                   [this](uint32_t i, std::string_view n) {
                                       return name_of(accounts[i]) < n;
                                   });
        return it != by_name.end() && name_of(accounts[*it]) == name ? &accounts[*it] : nullptr;
    }
    // The first account of the id, or null.
    const account *numbered(long id) const
    {
        auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                                   [this](uint32_t i, long v) { return accounts[i].id < v; });
        return it != by_id.end() && accounts[*it].id == id ? &accounts[*it] : nullptr;
    }
};

// The id field (the third) of a line "name:password:id:...", or false.
bool line_id(std::string_view line, long *id)
{
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos)
        return false;
    size_t c = line.find(':', b + 1);
    std::string_view field =
        line.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
    if (field.empty() || field.size() > 10 ||
        field.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    long long v = 0;
    for (char ch : field)
        v = v * 10 + (ch - '0');
    if (v > 0xFFFFFFFFLL)
        return false;
    *id = long(int32_t(uint32_t(v)));
    return true;
}

// Reads the file into the table: false when it cannot be read whole (the
// table then holds no account).
bool read_table(const char *path, account_table &t)
{
    t.readable = false;
    t.clear();
    int fd = tarvo_open_regular_file(path, 0);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size <= ACCOUNT_FILE_MAX;
    try {
        if (ok) {
            t.identity = file_identity::of(st);
            t.text.assign(size_t(st.st_size), '\0');
            errno = 0;
            size_t got = tarvo_read_fully(fd, &t.text[0], t.text.size());
            // A read that failed is no end of the file: the names behind it
            // would read as absent, and stay so while the file is unchanged.
            // (Short with no error: the file shrank, and what was read is
            // its content.)
            ok = got == t.text.size() || errno == 0;
            t.text.resize(ok ? got : 0);
        }
        if (ok) {
            const std::string_view text(t.text);
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                if (end == std::string_view::npos)
                    end = text.size();
                std::string_view line = text.substr(at, end - at);
                const size_t start = at;
                at = end + 1;
                long id;
                size_t colon = line.find(':');
                if (colon == 0 || colon == std::string_view::npos || !line_id(line, &id))
                    continue;
                t.accounts.push_back(account{uint32_t(start), uint32_t(colon), id});
            }
            const uint32_t n = uint32_t(t.accounts.size());
            t.by_name.resize(n);
            t.by_id.resize(n);
            for (uint32_t i = 0; i < n; i++)
                t.by_name[i] = t.by_id[i] = i;
            const auto &a = t.accounts;
            std::stable_sort(t.by_name.begin(), t.by_name.end(), [&t, &a](uint32_t x, uint32_t y) {
                return t.name_of(a[x]) < t.name_of(a[y]);
            });
            std::stable_sort(t.by_id.begin(), t.by_id.end(),
                             [&a](uint32_t x, uint32_t y) { return a[x].id < a[y].id; });
        }
    } catch (const std::bad_alloc &) {
        t.clear();
        ok = false;
    }
    close(fd);
    t.readable = ok;
    return ok;
}

// The tables of the two account files and the lock that guards them: the
// library's operations may run on any thread.
struct account_cache {
    std::mutex lock;
    account_table passwd, group, other;
    std::string other_path;
};

account_cache &cache()
{
    // Never destroyed: a look-up from an exit handler still finds it.
    static account_cache *c = new account_cache;
    return *c;
}

// The table of the file, read again when the file is not the one read
// last; null when the file cannot be read. The caller holds the lock.
const account_table *table_of(const char *path)
{
    account_cache &c = cache();
    account_table *t;
    if (std::strcmp(path, CREDS_PASSWD_PATH) == 0) {
        t = &c.passwd;
    } else if (std::strcmp(path, CREDS_GROUP_PATH) == 0) {
        t = &c.group;
    } else {
        if (c.other_path != path) {
            c.other_path = path;
            c.other.readable = false;
        }
        t = &c.other;
    }
    // A status of the path itself: it never waits, whatever the file is.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        t->readable = false;
        return nullptr;
    }
    if (!t->readable || !(t->identity == file_identity::of(st)))
        read_table(path, *t);
    return t->readable ? t : nullptr;
}

}  // namespace

bool creds_account_id(const char *file, const char *name, long *id)
{
    std::lock_guard<std::mutex> hold(cache().lock);
    const account_table *t = table_of(file);
    if (!t)
        return false;
    const account *a = t->named(name);
    if (!a)
        return false;
    *id = a->id;
    return true;
}

bool creds_account_name(const char *file, long id, std::string &name)
{
    std::lock_guard<std::mutex> hold(cache().lock);
    const account_table *t = table_of(file);
    if (!t)
        return false;
    const account *a = t->numbered(id);
    if (!a)
        return false;
    name.assign(t->name_of(*a));
    return true;
}
