// Small helpers shared by the parts of protected storage.
#include "storage/internal.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "support/tarvo_common.h"

namespace storage_internal {

void wipe(void *p, size_t n)
{
    if (p != nullptr && n > 0)
        OPENSSL_cleanse(p, n);
}

namespace {

// The walk of open_directory_path. With system_links, a component that is
// a symbolic link in a directory that only its owner (root or the caller)
// may write, so that no one else can have made it, is followed: its target
// is walked the same way (at most 8 links). -2 and the path to walk instead
// when a link is to be followed.
int walk_directory(const std::string &directory, bool create, bool system_links,
                   std::string &redirect)
{
    if (directory.empty() || directory[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // The first component is opened by its absolute name and the rest
    // relative to it: "/" itself is root's, and an emulator that keeps a
    // library root of its own (qemu -L) answers an absolute name as the
    // system's.
    int fd = AT_FDCWD;
    std::string walked;
    for (size_t at = 1; (fd >= 0 || fd == AT_FDCWD) && at <= directory.size();) {
        size_t next = directory.find('/', at);
        if (next == std::string::npos)
            next = directory.size();
        std::string part = directory.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (fd != AT_FDCWD)
                close(fd);
            errno = EINVAL;
            return -1;
        }
        const std::string name = fd == AT_FDCWD ? "/" + part : part;
        int sub = openat(fd, name.c_str(), flags);
        if (sub < 0 && errno == ENOENT && create) {
            if (mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                int e = errno;
                if (fd != AT_FDCWD)
                    close(fd);
                errno = e;
                return -1;
            }
            sub = openat(fd, name.c_str(), flags);
        }
        int e = errno;
        struct stat st, parent;
        if (sub < 0 && (e == ELOOP || e == ENOTDIR) && system_links &&
            fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            (fd == AT_FDCWD ? stat("/", &parent) : fstat(fd, &parent)) == 0 &&
            (parent.st_mode & 022) == 0 &&
            (st.st_uid == 0 || st.st_uid == geteuid())) {
            char target[4096];
            ssize_t n = readlinkat(fd, name.c_str(), target, sizeof target - 1);
            if (fd != AT_FDCWD)
                close(fd);
            if (n <= 0) {
                errno = ELOOP;
                return -1;
            }
            std::string t(target, size_t(n));
            redirect = (t[0] == '/' ? t : walked + "/" + t) + "/" +
                       (at <= directory.size() ? directory.substr(at) : std::string());
            return -2;
        }
        if (fd != AT_FDCWD)
            close(fd);
        fd = sub;
        errno = e;
        walked += "/" + part;
        if (fd >= 0 && (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0))) {
            close(fd);
            errno = EACCES;
            return -1;
        }
    }
    return fd == AT_FDCWD ? open("/", flags) : fd;
}

int walk_following(const std::string &directory, bool create, bool system_links)
{
    std::string path = directory;
    for (int links = 0; links <= 8; links++) {
        std::string redirect;
        int fd = walk_directory(path, create, system_links, redirect);
        if (fd != -2)
            return fd;
        path = redirect;
    }
    errno = ELOOP;
    return -1;
}

}  // namespace

int open_directory_path(const std::string &directory, bool create)
{
    return walk_following(directory, create, false);
}

int open_index_directory(const std::string &directory, bool create)
{
    return walk_following(directory, create, true);
}

namespace {

// The directory of path, opened by open_directory(its text), and its last
// component.
template <class OpenDirectory>
int open_parent_with(const std::string &path, OpenDirectory open_directory, std::string &name)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) {
        errno = EINVAL;
        return -1;
    }
    name = path.substr(slash + 1);
    return open_directory(path.substr(0, slash + 1));
}

// The directory of a data file (opened as open_directory_path opens it).
int open_parent(const std::string &path, bool create, std::string &name)
{
    return open_parent_with(
        path, [create](const std::string &d) { return open_directory_path(d, create); }, name);
}

// Runs op(directory, last component) on the directory of path opened by
// open_directory; op's result, with its errno.
template <class OpenDirectory, class Op>
int at_parent(const std::string &path, OpenDirectory open_directory, Op op)
{
    std::string name;
    int dir = open_parent_with(path, open_directory, name);
    if (dir < 0)
        return -1;
    int r = op(dir, name.c_str());
    int e = errno;
    close(dir);
    errno = e;
    return r;
}

// The same on an index file's directory (reached as open_index_directory
// reaches it) and on a data file's (made when create is set).
template <class Op> int at_index_directory(const std::string &path, Op op)
{
    return at_parent(
        path, [](const std::string &d) { return open_index_directory(d, false); }, op);
}

template <class Op> int at_data_directory(const std::string &path, bool create, Op op)
{
    return at_parent(
        path, [create](const std::string &d) { return open_directory_path(d, create); }, op);
}

}  // namespace

int open_index_file(const std::string &path, int flags)
{
    return at_index_directory(path, [flags](int dir, const char *name) {
        return openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0);
    });
}

int stat_index_file(const std::string &path, struct stat *st)
{
    return at_index_directory(path, [st](int dir, const char *name) {
        return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
    });
}

int unlink_index_file(const std::string &path)
{
    return at_index_directory(
        path, [](int dir, const char *name) { return unlinkat(dir, name, 0); });
}

int open_data_file(const std::string &path, int flags, mode_t mode)
{
    return at_data_directory(path, (flags & O_CREAT) != 0, [flags, mode](int dir, const char *name) {
        return openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    });
}

int stat_data_file(const std::string &path, struct stat *st)
{
    return at_data_directory(path, false, [st](int dir, const char *name) {
        return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
    });
}

int unlink_data_file(const std::string &path)
{
    return at_data_directory(path, false,
                             [](int dir, const char *name) { return unlinkat(dir, name, 0); });
}

int open_member_file(const std::string &path, bool encrypted, int flags, mode_t mode)
{
    return encrypted ? open_data_file(path, flags, mode)
                     : open(path.c_str(), flags | O_CLOEXEC, mode);
}

int stat_member_file(const std::string &path, bool encrypted, struct stat *st)
{
    return encrypted ? stat_data_file(path, st) : lstat(path.c_str(), st);
}

int unlink_member_file(const std::string &path, bool encrypted)
{
    return encrypted ? unlink_data_file(path) : ::unlink(path.c_str());
}

int rename_member_file(const std::string &from, const std::string &to, bool encrypted)
{
    return encrypted ? rename_data_file(from, to) : ::rename(from.c_str(), to.c_str());
}

bool same_directory(const std::string &a, const std::string &b)
{
    return a.substr(0, a.rfind('/') + 1) == b.substr(0, b.rfind('/') + 1);
}

namespace {

// Runs step on the directories of from (which must exist) and of to
// (made when missing), each opened as open_parent does, and the names in
// them; closes both, keeping step's errno. step's result, or -1.
template <class Step>
int between_parents(const std::string &from, const std::string &to, Step step)
{
    std::string from_name, to_name;
    int from_dir = open_parent(from, false, from_name);
    if (from_dir < 0)
        return -1;
    int to_dir = open_parent(to, true, to_name);
    if (to_dir < 0) {
        int e = errno;
        close(from_dir);
        errno = e;
        return -1;
    }
    int r = step(from_dir, from_name, to_dir, to_name);
    // The change lasts a power cut once both directories are on the disk
    // (one flush when they are one directory).
    if (r == 0 && (fsync(to_dir) != 0 ||
                   (!same_directory(from, to) && fsync(from_dir) != 0)))
        r = -1;
    int e = errno;
    close(from_dir);
    close(to_dir);
    errno = e;
    return r;
}

}  // namespace

int rename_data_file(const std::string &from, const std::string &to)
{
    return between_parents(from, to,
                           [](int from_dir, const std::string &from_name, int to_dir,
                              const std::string &to_name) {
                               return renameat(from_dir, from_name.c_str(), to_dir,
                                               to_name.c_str());
                           });
}

int link_data_file(const std::string &from, const std::string &to)
{
    return between_parents(from, to, [](int from_dir, const std::string &from_name, int to_dir,
                                         const std::string &to_name) {
        // The temporary link is this process's own name: one left by a
        // dead process of the same number is replaced.
        const std::string temp = to_name + ".link." + std::to_string(long(getpid()));
        int r = linkat(from_dir, from_name.c_str(), to_dir, temp.c_str(), 0);
        if (r != 0 && errno == EEXIST && unlinkat(to_dir, temp.c_str(), 0) == 0)
            r = linkat(from_dir, from_name.c_str(), to_dir, temp.c_str(), 0);
        if (r == 0) {
            r = renameat(to_dir, temp.c_str(), to_dir, to_name.c_str());
            if (r != 0) {
                int e = errno;
                unlinkat(to_dir, temp.c_str(), 0);
                errno = e;
            }
        }
        return r;
    });
}

bool semaphore_alive(const std::string &name)
{
    if (name.empty())
        return true;
    sem_t *s = sem_open(name.c_str(), 0);
    if (s == SEM_FAILED)
        return false;
    sem_close(s);
    return true;
}

static int digest(const EVP_MD *md, const void *data, size_t length, unsigned char *out)
{
    unsigned int n = 0;
    return EVP_Digest(data, length, out, &n, md, nullptr) == 1 ? 1 : 0;
}

int sha1(const void *data, size_t length, unsigned char out[20])
{
    return digest(EVP_sha1(), data, length, out);
}

int md5(const void *data, size_t length, unsigned char out[16])
{
    return digest(EVP_md5(), data, length, out);
}

int sha1_of_file(const char *path, std::string &out, uint64_t &length)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *d) { close(*d); });
    return sha1_of_descriptor(fd, out, length);
}

int sha1_of_descriptor(int fd, std::string &out, uint64_t &length)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return 0;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        errno = ENOMEM;
        return 0;
    }
    // Everything up to the end of the file as it is read, not as fstat saw it.
    unsigned char buffer[16384];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer, size_t(n)) != 1)
            return 0;
        total += uint64_t(n);
    }
    unsigned char d[20];
    unsigned int dn = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d, &dn) != 1)
        return 0;
    char *b64 = base64_encode(d, 20);
    if (b64 == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    out = b64;
    free(b64);
    length = total;
    return 1;
}

}  // namespace storage_internal
