#include "support/tarvo_kernel_file.h"

#include "support/tarvo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace {

int fail_closing(int fd, int error)
{
    close(fd);
    errno = error;
    return -1;
}

}  // namespace

extern "C" {

int tarvo_open_kernel_file(const char *path, int flags, long magic)
{
    int fd = open(path, (flags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                            O_NOCTTY);
    if (fd < 0)
        return -1;
    // A check that cannot be made is a failed one.
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return fail_closing(fd, errno);
    if (long(fs.f_type) != magic)
        return fail_closing(fd, ENOENT);
    // The kernel's files take each write as a request and hold nothing to
    // cut: whether the truncation takes changes nothing the kernel sees.
    if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)
        errno = 0;
    if ((flags & O_NONBLOCK) != 0)
        return fd;
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return fail_closing(fd, errno);
    return fd;
}

FILE *tarvo_fopen_kernel_file(const char *path, long magic)
{
    int fd = tarvo_keep_file_kind(tarvo_open_kernel_file(path, O_RDONLY, magic), S_IFREG, EINVAL);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r");
    if (!f)
        fail_closing(fd, errno);
    return f;
}

}  // extern "C"
