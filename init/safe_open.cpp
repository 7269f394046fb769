#include "init/safe_open.h"

#include "init/log.h"
#include "support/tarvo_file.h"
#include "support/tarvo_kernel_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Checked: from now on the descriptor blocks as any other would (it may be
// handed on, as standard error is to the next program).
int make_blocking(int fd)
{
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

FILE *stream_of(int fd, const char *mode)
{
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

}  // namespace

int open_regular_file(const char *path, int extra_flags)
{
    return tarvo_open_regular_file(path, extra_flags);
}

FILE *fopen_regular_file(const char *path, int extra_flags)
{
    return stream_of(open_regular_file(path, extra_flags), "r");
}

int create_regular_file(const char *path, mode_t mode)
{
    // Without O_TRUNC first: a file that is not a regular file is refused
    // before anything in it changes.
    int fd = tarvo_keep_file_kind(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                    O_NOCTTY,
                          mode),
                     S_IFREG, EINVAL);
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd < 0 ? -1 : make_blocking(fd);
}

FILE *fcreate_regular_file(const char *path, mode_t mode)
{
    return stream_of(create_regular_file(path, mode), "w");
}

int replace_regular_file(const char *path, const void *bytes, size_t size, mode_t mode)
{
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return S_ISLNK(st.st_mode) ? -ELOOP : S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    const std::string temporary = std::string(path) + ".new";
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    errno = 0;
    size_t written = tarvo_write_fully(fd, bytes, size);
    int result = written == size ? 0 : errno != 0 ? -errno : -5;
    if (result == 0 && fsync(fd) != 0)
        result = -errno;
    if (close(fd) != 0 && result == 0)
        result = -errno;
    if (result == 0 && rename(temporary.c_str(), path) != 0)
        result = -errno;
    if (result != 0) {
        unlink(temporary.c_str());
        return result;
    }
    // The new file is in place; the rename lasts once the directory is on
    // the disk. Until then a power cut may bring the old file back, so the
    // write is not acknowledged.
    errno = 0;
    if (tarvo_sync_directory_of(path) != 0) {
        int e = errno != 0 ? errno : EIO;
        log_error("cannot flush the directory of %s (%s): the new file is in place but may not "
                  "survive a power cut\n",
                  path, std::strerror(e));
        return -e;
    }
    return 0;
}

int open_char_device(const char *path, int flags)
{
    int fd = tarvo_keep_file_kind(open(path, (flags & ~O_CREAT) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY),
                     S_IFCHR, ENODEV);
    if (fd < 0 || (flags & O_NONBLOCK) != 0)
        return fd;
    return make_blocking(fd);
}

FILE *fopen_char_device_for_writing(const char *path)
{
    return stream_of(open_char_device(path, O_WRONLY), "w");
}

int open_kernel_file(const char *path, int flags, long magic)
{
    return tarvo_open_kernel_file(path, flags, magic);
}

FILE *fopen_kernel_file_for_writing(const char *path)
{
    return stream_of(open_kernel_file(path, O_WRONLY | O_TRUNC, SECURITYFS_MAGIC), "w");
}

FILE *fopen_kernel_file_for_reading(const char *path, long magic)
{
    int fd = open_kernel_file(path, O_RDONLY, magic);
    return stream_of(fd < 0 ? -1 : tarvo_keep_file_kind(fd, S_IFREG, EINVAL), "r");
}

int open_hash_list_file(const char *path)
{
    static const char securityfs_dir[] = "/sys/kernel/security/";
    if (std::strncmp(path, securityfs_dir, sizeof securityfs_dir - 1) == 0)
        return open_kernel_file(path, O_RDWR, SECURITYFS_MAGIC);
    // A file named on the command line takes the records as any file the
    // boot writes: never through a symbolic link (a link there could lead
    // the privileged boot to write over any file it names), and only a
    // regular file or a FIFO (which takes records until it is full and then
    // refuses them rather than wait for a reader); a device or a directory
    // there is refused untouched.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    int e = fd < 0                       ? errno
            : fstat(fd, &st) != 0        ? errno
            : S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) ? 0
            : S_ISDIR(st.st_mode)        ? EISDIR
                                         : EINVAL;
    if (e != 0) {
        if (fd >= 0)
            close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
