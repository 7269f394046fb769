// The call fault of a process: its n-th file-system call (counted from
// the moment the fault is armed) fails with a chosen errno, or the process
// is killed with SIGKILL just before it. Armed with KS_SIM_CALL_FAULT
// ("N:ENOSPC", "N:EIO", "N:KILL" or "N:<errno number>") when the process
// starts, or at any time with ks_sim_call_fault() (found with dlsym; see
// sim/testing/call_fault.h). Only the program's own calls on real files
// count: neither the calls the simulator makes for its models nor the
// calls on simulated device files.
#pragma once

namespace ks_sim::call_fault {

// Counts one file-system call of the program (named for the record, with
// the path it names or the file of its descriptor when the caller gives
// them) and tells whether it must fail: true with errno set. When the
// fault kills, the process does not return from here.
bool refuse(const char *call, const char *path = nullptr, int fd = -1);

// The page cache of a failed flush. While a fault of EIO is armed, the
// content of each file opened for writing is noted at its open and at
// every flush that succeeds; a flush that the fault fails (EIO) drops the
// file's writes since then, as a device whose write-back failed loses
// them: the file gets its noted content back. A program that ignores the
// error and goes on finds the file without what it wrote.
void opened_for_writing(int fd);
void flushed(int fd);
void flush_failed(int fd);

}  // namespace ks_sim::call_fault
