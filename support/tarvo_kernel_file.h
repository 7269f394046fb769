// Opening a file of one of the kernel's own file systems ("/proc",
// "/sys", securityfs) from a library or the boot. Such a path names the
// kernel's file only while the kernel's file system is mounted there: on a
// device whose image holds a file of that name instead (the file system
// not mounted, or a directory on the way that is a symbolic link into a
// volume mounted later), the open reaches a plain file, a FIFO or a link
// of the image. So the open never waits and never follows a link at the
// file itself, and the file system of the opened descriptor decides.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens an existing file whose file system has the type magic (as statfs
// gives it: PROC_SUPER_MAGIC, SYSFS_MAGIC, SECURITYFS_MAGIC), with flags
// (O_RDONLY, O_WRONLY or O_RDWR, plus others such as O_TRUNC): never
// created, never through a symbolic link at the file (ELOOP), without
// blocking, close-on-exec, never becoming the controlling terminal. A file
// of another file system at the path is refused with ENOENT, as a kernel
// file that is not there, before anything in it changes (O_TRUNC acts only
// once the file is known to be the kernel's). The check is made on the
// opened descriptor, so a file swapped in meanwhile is seen. The
// descriptor, blocking again as usual unless flags holds O_NONBLOCK; else
// -1 with errno set.
int tarvo_open_kernel_file(const char *path, int flags, long magic);

// tarvo_open_kernel_file for reading as a stdio stream; the file must be a
// regular file as well (EINVAL otherwise). Null with errno set.
FILE *tarvo_fopen_kernel_file(const char *path, long magic);

#ifdef __cplusplus
}
#endif
