/*
 * Wraps the POSIX open, read, write and fsync calls for files read on the boot's path, so that no
 * open waits on a FIFO or a terminal. tarvo_open_regular_file opens without blocking and hands the
 * descriptor to tarvo_keep_file_kind, which keeps it only for the wanted file kind and closes it
 * otherwise. tarvo_read_regular_file chains that open with fstat, a size cap and tarvo_read_fully
 * into one NUL-terminated heap buffer. The directory helpers open a path's parent so that it can
 * be flushed.
 */
#include "support/tarvo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

int tarvo_keep_file_kind(int fd, mode_t kind, int error)
{
    if (fd < 0)
        return -1;
    struct stat st;
    // Only the S_IFMT bits are compared. A directory gives EISDIR whatever error says, unless kind
    // is S_IFDIR itself.
    int e = fstat(fd, &st) != 0                 ? errno
            : (st.st_mode & S_IFMT) == kind     ? 0
            : S_ISDIR(st.st_mode)               ? EISDIR
                                                : error;
    // errno is set after close, so that close cannot replace the reason.
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int tarvo_open_regular_file(const char *path, int extra_flags)
{
    return tarvo_keep_file_kind(
        open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags), S_IFREG, EINVAL);
}

size_t tarvo_read_fully(int fd, void *buffer, size_t size)
{
    char *bytes = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is end of file, and nothing more can come, so the loop stops instead of
        // spinning.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

size_t tarvo_write_fully(int fd, const void *buffer, size_t size)
{
    const char *bytes = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing would repeat forever, so it ends the loop like a failure.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

int tarvo_read_regular_file(const char *path, size_t max, char **bytes, size_t *size)
{
    *bytes = nullptr;
    *size = 0;
    int fd = tarvo_open_regular_file(path, 0);
    if (fd < 0)
        return errno;
    struct stat st;
    int e = 0;
    char *buffer = nullptr;
    size_t done = 0;
    if (fstat(fd, &st) != 0) {
        e = errno;
    } else if (uint64_t(st.st_size) > max) {
        e = EFBIG;
    } else if ((buffer = static_cast<char *>(malloc(size_t(st.st_size) + 1))) == nullptr) {
        e = ENOMEM;
    } else {
        // Cleared so that a short read ending at end of file, which sets no errno, can be told
        // apart from a failed read, which leaves its own.
        errno = 0;
        done = tarvo_read_fully(fd, buffer, size_t(st.st_size));
        // Short with no error: the file shrank, and what was read is its content.
        if (done != size_t(st.st_size) && errno != 0)
            e = errno;
    }
    close(fd);
    if (e != 0) {
        free(buffer);
        return e;
    }
    // A NUL behind the bytes: text readers that stop at a NUL (or take a
    // length of 0 for "up to the NUL") never run past the buffer.
    buffer[done] = '\0';
    *bytes = buffer;
    *size = done;
    return 0;
}

int tarvo_open_directory_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    // Examples: "name" gives ".", "/name" gives "/", and "/a/b" gives "/a".
    std::string directory = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int tarvo_sync_directory_of(const char *path)
{
    int dir = tarvo_open_directory_of(path);
    if (dir < 0)
        return -1;
    int r = fsync(dir);
    // Saved before close, which may change errno, so the caller sees fsync's reason.
    int e = errno;
    close(dir);
    errno = e;
    return r;
}
