// Both the plain and the 64-bit names of the calls are defined here.
#undef _FILE_OFFSET_BITS
#include "fuzz/mem_nand.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// While reset has not yet created the memory file (memfd is -1), both paths go to the C library,
// so the process sees the real files.
const char PROC_MTD[] = "/proc/mtd";
const char DEVICE[] = "/dev/mtd1";

// One flash shared by the interposed calls below and the mem_nand functions; reset must run first,
// since it sizes the bytes and creates the memory file that makes the device paths served here.
struct flash_state {
    mem_nand::geometry geo{};
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> otp;  // the user OTP region, empty for none
    bool locked = false;
    uint32_t bad = 0;
    // Counted down by cut_now once per page program or erase block, so a value of 3 cuts the third
    // of them.
    unsigned cut_at = 0;  // operations until the power cut, 0 none
    mem_nand::cut_shape shape = mem_nand::first_bytes;
    uint32_t seed = 1;    // random bits of a cut
    bool off = false;
    std::vector<mem_nand::operation> ops;  // since the cut was armed
    unsigned otp_on_fails = 0, otp_off_fails = 0;  // switches until the fault, 0 none
    bool otp_fault_fired = false;
    // Always page-aligned when set (arm_unreadable rounds down); an erase of its block sets it
    // back to -1.
    int64_t unreadable = -1;  // the unreadable page's offset
    unsigned flip_at = 0;     // read requests until the bit flip, 0 none
    uint16_t flip_pick = 0;
    int64_t flipped = -1;     // the flipped byte's offset
    // Created once by the first reset and kept across later resets; its descriptors only lend
    // their numbers, as the bytes live in nand.
    int memfd = -1;       // identifies the descriptors opened on the device
    unsigned opens = 0;
    // The "/proc/mtd" text that reset rebuilds; fopen hands it out read-only through fmemopen.
    char table[160] = {};
} nand;

// Finds the next definition of the named call after this one (normally the C library's) with
// RTLD_NEXT, so the wrappers can pass on what is not theirs; a missing symbol aborts.
template <typename Fn> Fn next(const char *name)
{
    static_assert(sizeof(Fn) == sizeof(void *), "function pointer");
    void *p = dlsym(RTLD_NEXT, name);
    if (!p)
        abort();
    Fn fn;
    memcpy(&fn, &p, sizeof fn);
    return fn;
}

// The file positions of the descriptors opened on the device, by number.
constexpr int MAX_FD = 1024;
// Indexed by descriptor number and meaningful only while open_here is set; open_device refuses
// numbers at or above MAX_FD so these never overflow.
off_t positions[MAX_FD];
bool open_here[MAX_FD];
bool otp_mode[MAX_FD];
bool read_only[MAX_FD];

bool ours(int fd) { return fd >= 0 && fd < MAX_FD && open_here[fd]; }

// Only the first 32 erase blocks can be bad. With erase blocks of 0x20000, offset 0x40000 is block
// 2, bad when bit 2 of nand.bad is set.
bool bad_block(uint64_t offset) { return offset / nand.geo.erase < 32 && (nand.bad >> (offset / nand.geo.erase) & 1); }

// Counts one flash operation; true when it is the one the power cut stops.
bool cut_now()
{
    // A disarmed cut never fires; with cut_at 3 the first two operations pass and the third sets
    // the power off and returns true.
    if (nand.cut_at == 0)
        return false;
    if (--nand.cut_at > 0)
        return false;
    nand.off = true;
    return true;
}

uint8_t random_byte()
{
    // A xorshift step on 32 bits; a seed of 0 would stay 0 for ever, which is why arm_power_cut
    // turns 0 into 1.
    nand.seed ^= nand.seed << 13;
    nand.seed ^= nand.seed >> 17;
    nand.seed ^= nand.seed << 5;
    return uint8_t(nand.seed >> 8);
}

// Applies one cut operation to [at, at + n): the done half is the first
// or the last half of it; with random bits the rest gets some of what
// the operation was to do. apply(i, mask) does the operation to byte i
// with only the bits of mask.
template <typename Fn> void cut_operation(size_t n, Fn apply)
{
    // Half rounds down: for n = 5, first_bytes finishes bytes 0 and 1, last_bytes bytes 3 and 4,
    // and the middle byte changes only under random_bits.
    const size_t half = n / 2;
    const bool last = nand.shape == mem_nand::last_bytes;
    for (size_t i = 0; i < n; i++) {
        const bool done = last ? i >= n - half : i < half;
        if (done)
            apply(i, uint8_t(0xFF));
        else if (nand.shape == mem_nand::random_bits)
            apply(i, random_byte());
    }
}

// The C library convention: errno set, -1 returned.
int fail(int e)
{
    errno = e;
    return -1;
}

// The bytes a descriptor reaches: the OTP region in OTP mode.
std::vector<uint8_t> &region(int fd) { return otp_mode[fd] ? nand.otp : nand.bytes; }

// Whether [at, at + n) of the partition touches the unreadable page.
bool touches_unreadable(uint64_t at, size_t n)
{
    if (nand.unreadable < 0 || n == 0)
        return false;
    // The two ranges overlap: with 2048-byte pages and the page at 4096, a read of 100 bytes at
    // 4000 touches it since 4000 < 6144 and 4096 < 4100.
    const uint64_t page = uint64_t(nand.unreadable);
    return at < page + nand.geo.page && page < at + n;
}

// One read request arrives: the armed bit flip, when it is due.
void count_read()
{
    // Fires once: after the countdown reaches 0 the flip is disarmed, even when no byte was
    // written.
    if (nand.flip_at == 0 || --nand.flip_at > 0)
        return;
    size_t written = 0;
    for (uint8_t b : nand.bytes)
        written += b != 0xFF;
    if (written == 0)
        return;
    // The low 13 bits scale to the count of written bytes: pick 0x1000 with 10 written bytes gives
    // 4096 * 10 / 8192 = 5, the sixth written byte, and pick >> 13 chooses bit 0 to 7.
    size_t nth = size_t(nand.flip_pick & 0x1FFF) * written / 0x2000;
    for (size_t i = 0; i < nand.bytes.size(); i++)
        if (nand.bytes[i] != 0xFF && nth-- == 0) {
            nand.bytes[i] ^= uint8_t(1u << (nand.flip_pick >> 13));
            nand.flipped = int64_t(i);
            return;
        }
}

// A write on the device is a run of page programs from the descriptor's position; each page is
// recorded in ops before the cut is counted, so the cut page is the last record. A failure
// part-way leaves the earlier pages programmed but the position unmoved.
ssize_t program(int fd, const void *buf, size_t n)
{
    if (read_only[fd])
        return fail(EBADF);
    if (nand.off)
        return fail(EIO);
    const bool otp = otp_mode[fd];
    std::vector<uint8_t> &bytes = region(fd);
    uint64_t offset = uint64_t(positions[fd]);
    if (offset >= bytes.size())
        return fail(ENOSPC);
    if (offset % nand.geo.page != 0 || n % nand.geo.page != 0 || offset + n > bytes.size())
        return fail(EINVAL);
    if (otp && nand.locked)
        return fail(EROFS);
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    for (size_t done = 0; done < n; done += nand.geo.page) {
        // Bad blocks are checked only in the main bytes, never in the OTP region.
        if (nand.off || (!otp && bad_block(offset + done)))
            return fail(EIO);
        uint8_t *page = bytes.data() + offset + done;
        const uint8_t *data = in + done;
        nand.ops.push_back({false, otp, offset + done});
        if (cut_now())
            cut_operation(nand.geo.page, [&](size_t i, uint8_t mask) {
                // Bits outside the mask are forced to 1 in the data, so the AND leaves those cells
                // as they were.
                page[i] &= uint8_t(data[i] | uint8_t(~mask));
            });
        else
            for (size_t i = 0; i < nand.geo.page; i++)
                page[i] &= data[i];
        if (nand.off)
            return fail(EIO);
    }
    positions[fd] = off_t(offset + n);
    return ssize_t(n);
}

// Erases always reach the main bytes, never the OTP region; the range must be whole erase blocks
// inside the partition. A failure part-way leaves the earlier blocks erased.
int erase(int fd, const erase_info_user *req)
{
    if (read_only[fd])
        return fail(EBADF);
    if (req->length == 0 || req->start % nand.geo.erase != 0 || req->length % nand.geo.erase != 0 ||
        uint64_t(req->start) + req->length > nand.bytes.size())
        return fail(EINVAL);
    for (uint32_t b = 0; b < req->length; b += nand.geo.erase) {
        if (nand.off || bad_block(req->start + b))
            return fail(EIO);
        uint8_t *block = nand.bytes.data() + req->start + b;
        nand.ops.push_back({true, false, uint64_t(req->start) + b});
        // The erase reaches every cell of the block: a page that could
        // not be read is new cells' business now.
        if (nand.unreadable >= 0 && uint64_t(nand.unreadable) / nand.geo.erase ==
                                        (uint64_t(req->start) + b) / nand.geo.erase)
            nand.unreadable = -1;
        // A cut erase raises only the masked bits to 1, so the rest of the block keeps its old
        // bits.
        if (cut_now())
            cut_operation(nand.geo.erase, [&](size_t i, uint8_t mask) { block[i] |= mask; });
        else
            memset(block, 0xFF, nand.geo.erase);
        if (nand.off)
            return fail(EIO);
    }
    return 0;
}

// One switch into or out of OTP mode.
int select_otp(int fd, int mode)
{
    // Each switch counts down its armed fault, and the N-th one fails without changing the mode;
    // only a successful switch resets the position to 0.
    if (mode == MTD_OTP_OFF) {
        if (nand.otp_off_fails > 0 && --nand.otp_off_fails == 0) {
            nand.otp_fault_fired = true;
            return fail(EIO);
        }
        otp_mode[fd] = false;
    } else if (mode == MTD_OTP_USER) {
        // Without an OTP region the switch is refused before the fault counter is touched, so it
        // does not count toward an armed fault.
        if (nand.otp.empty())
            return fail(EOPNOTSUPP);
        if (nand.otp_on_fails > 0 && --nand.otp_on_fails == 0) {
            nand.otp_fault_fired = true;
            return fail(EIO);
        }
        otp_mode[fd] = true;
    } else if (mode == MTD_OTP_FACTORY) {
        return fail(EOPNOTSUPP);
    } else {
        return fail(EINVAL);
    }
    positions[fd] = 0;
    return 0;
}

int request(int fd, unsigned long req, void *arg)
{
    // While the power is off every request fails, even the ones that only report information.
    if (nand.off)
        return fail(EIO);
    switch (req) {
    case OTPSELECT: {
        int mode;
        memcpy(&mode, arg, sizeof mode);
        return select_otp(fd, mode);
    }
    case OTPGETREGIONCOUNT: {
        if (!otp_mode[fd])
            return fail(EINVAL);
        int count = 1;
        memcpy(arg, &count, sizeof count);
        return 0;
    }
    case OTPGETREGIONINFO: {
        if (!otp_mode[fd])
            return fail(EINVAL);
        // The region starts at 0, covers the whole OTP area and reports the current lock.
        otp_info info = {0, uint32_t(nand.otp.size()), nand.locked};
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case OTPLOCK: {
        if (!otp_mode[fd] || read_only[fd])
            return fail(EINVAL);
        otp_info info;
        memcpy(&info, arg, sizeof info);
        // Any nonzero length starting inside the region locks all of it, not just the range given.
        if (info.length == 0 || info.start > nand.otp.size())
            return fail(EINVAL);
        nand.locked = true;
        return 0;
    }
    case MEMGETINFO: {
        mtd_info_user info{};
        info.type = MTD_NANDFLASH;
        info.flags = MTD_CAP_NANDFLASH;
        info.size = uint32_t(nand.bytes.size());
        info.erasesize = nand.geo.erase;
        info.writesize = nand.geo.page;
        // A fixed spare-area size; no spare bytes are modelled.
        info.oobsize = 64;
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case MEMERASE:
        return erase(fd, static_cast<const erase_info_user *>(arg));
    case MEMGETBADBLOCK: {
        int64_t offset;
        // The bad-block query's argument is a 64-bit offset, which must lie inside the main bytes.
        memcpy(&offset, arg, sizeof offset);
        if (offset < 0 || uint64_t(offset) >= nand.bytes.size())
            return fail(EINVAL);
        return bad_block(uint64_t(offset)) ? 1 : 0;
    }
    default:
        return fail(ENOTTY);
    }
}

// A descriptor of its own (for its number and its lock) on the memory
// file; its position is kept here.
int open_device(int flags)
{
    // Duplicating the memory file gives a real, unique kernel descriptor number at 3 or above, so
    // the number cannot clash with another open file and the real close can release it.
    int fd = fcntl(nand.memfd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return -1;
    if (fd >= MAX_FD) {
        next<int (*)(int)>("close")(fd);
        return fail(EMFILE);
    }
    nand.opens++;
    open_here[fd] = true;
    positions[fd] = 0;
    otp_mode[fd] = false;
    // Only O_RDONLY opens are barred from programs, erases and OTP locks; write-only and
    // read-write opens may do all three.
    read_only[fd] = (flags & O_ACCMODE) == O_RDONLY;
    return fd;
}

// open or open64 (the C library's name): the device, or the path.
int open_path(const char *name, const char *path, int flags, mode_t mode)
{
    // Only the exact path string is served; any other spelling goes through, and name picks open
    // or open64 as the caller used.
    if (strcmp(path, DEVICE) == 0 && nand.memfd >= 0)
        return open_device(flags);
    return next<int (*)(const char *, int, ...)>(name)(path, flags, mode);
}

off_t seek(int fd, off_t offset, int whence)
{
    // Bounds come from the descriptor's current region, so SEEK_END in OTP mode is the OTP size;
    // seeking past the end or with an unknown whence gives EINVAL.
    const off_t size = off_t(region(fd).size());
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? positions[fd]
               : whence == SEEK_END ? size : -1;
    if (base < 0 || base + offset < 0 || base + offset > size)
        return fail(EINVAL);
    positions[fd] = base + offset;
    return positions[fd];
}

}  // namespace

namespace mem_nand {

void reset(const geometry &g, const uint8_t *image, size_t length, uint32_t bad, uint32_t otp)
{
    nand.geo = g;
    nand.bytes.assign(size_t(g.blocks) * g.erase, 0xFF);
    // Image bytes past the main area fill the OTP region: with 0x80000 main bytes, length 0x80010
    // and otp 64, 16 bytes go to OTP; anything beyond both is ignored.
    const size_t main = length < nand.bytes.size() ? length : nand.bytes.size();
    memcpy(nand.bytes.data(), image, main);
    nand.otp.assign(otp, 0xFF);
    const size_t rest = length - main < otp ? length - main : otp;
    if (rest)
        memcpy(nand.otp.data(), image + main, rest);
    nand.locked = false;
    nand.bad = bad;
    nand.cut_at = 0;
    nand.off = false;
    nand.ops.clear();
    nand.otp_on_fails = nand.otp_off_fails = 0;
    nand.otp_fault_fired = false;
    nand.unreadable = -1;
    nand.flip_at = 0;
    nand.flipped = -1;
    if (nand.memfd < 0)
        nand.memfd = memfd_create("nand", MFD_CLOEXEC);
    if (nand.memfd < 0)
        abort();
    // The one-line table names the partition "config" as mtd1, with its size and erase size in
    // hex.
    snprintf(nand.table, sizeof nand.table,
             "dev:    size   erasesize  name\nmtd1: %08x %08x \"config\"\n",
             unsigned(nand.bytes.size()), unsigned(g.erase));
}

void lock_otp() { nand.locked = true; }

void arm_power_cut(unsigned n, cut_shape shape, uint32_t seed)
{
    // A new arming starts a fresh record of operations.
    nand.ops.clear();
    nand.cut_at = n;
    nand.shape = shape;
    nand.seed = seed ? seed : 1;
}
bool powered_off() { return nand.off; }
// Power-on leaves the half-done operation's bytes as the cut left them.
void power_on()
{
    nand.cut_at = 0;
    nand.off = false;
}
const std::vector<operation> &operations() { return nand.ops; }

void arm_otp_faults(unsigned on, unsigned off)
{
    nand.otp_on_fails = on;
    nand.otp_off_fails = off;
    nand.otp_fault_fired = false;
}
bool otp_fault_fired() { return nand.otp_fault_fired; }

void arm_unreadable(int64_t offset)
{
    // Rounds down to the page start: with 2048-byte pages, offset 5000 marks the page at 4096.
    nand.unreadable = offset < 0 ? -1 : offset / nand.geo.page * nand.geo.page;
}
int64_t unreadable_page() { return nand.unreadable; }

void arm_bit_flip(unsigned n, uint16_t pick)
{
    nand.flip_at = n;
    nand.flip_pick = pick;
}
int64_t flipped_byte() { return nand.flipped; }

unsigned opens() { return nand.opens; }
const std::string contents() { return std::string(nand.bytes.begin(), nand.bytes.end()); }
const std::string otp_contents() { return std::string(nand.otp.begin(), nand.otp.end()); }

snapshot save()
{
    // The armed power cut, OTP faults and flip_pick are not part of the snapshot.
    return {nand.bytes, nand.otp, nand.locked, nand.unreadable, nand.flip_at, nand.flipped};
}

void restore(const snapshot &s)
{
    nand.bytes = s.bytes;
    nand.otp = s.otp;
    nand.locked = s.locked;
    nand.unreadable = s.unreadable;
    nand.flip_at = s.flip_at;
    nand.flipped = s.flipped;
    nand.cut_at = 0;
    nand.off = false;
    nand.otp_on_fails = nand.otp_off_fails = 0;
    nand.otp_fault_fired = false;
}

}  // namespace mem_nand

// The memory file holds no bytes itself: reads, writes, seeks and requests
// on a descriptor opened on the device are served from nand.bytes.
extern "C" {

FILE *fopen(const char *path, const char *mode)
{
    if (strcmp(path, PROC_MTD) == 0 && nand.memfd >= 0)
        return fmemopen(nand.table, strlen(nand.table), "r");
    return next<FILE *(*)(const char *, const char *)>("fopen")(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    if (strcmp(path, PROC_MTD) == 0 && nand.memfd >= 0)
        return fmemopen(nand.table, strlen(nand.table), "r");
    return next<FILE *(*)(const char *, const char *)>("fopen64")(path, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    // The mode is read as an int, as variadic arguments promote it, and reaches only the C
    // library's open.
    mode_t mode = mode_t(va_arg(ap, int));
    va_end(ap);
    return open_path("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_t(va_arg(ap, int));
    va_end(ap);
    return open_path("open64", path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t n)
{
    if (!ours(fd))
        return next<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
    if (nand.off)
        return fail(EIO);
    const std::vector<uint8_t> &bytes = region(fd);
    uint64_t offset = uint64_t(positions[fd]);
    if (offset >= bytes.size() || n == 0)
        return 0;
    if (n > bytes.size() - offset)
        n = size_t(bytes.size() - offset);
    // OTP reads neither count toward the bit flip nor hit the unreadable page. The flip comes
    // before the unreadable check and the copy, so even a failing read counts, and a successful
    // one already sees the flipped bit.
    if (!otp_mode[fd]) {
        count_read();
        if (touches_unreadable(offset, n))
            return fail(EBADMSG);
    }
    memcpy(buf, bytes.data() + offset, n);
    positions[fd] = off_t(offset + n);
    return ssize_t(n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    if (!ours(fd))
        return next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
    // Every write on the device is a page program, bound by the same page alignment and
    // bit-clearing rules.
    return program(fd, buf, n);
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (!ours(fd))
        return next<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
    return seek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (!ours(fd))
        return next<off64_t (*)(int, off64_t, int)>("lseek64")(fd, offset, whence);
    // The offset is narrowed to off_t before the common seek.
    return seek(fd, off_t(offset), whence);
}

int close(int fd)
{
    // The entry is cleared first, so the real close releases only the duplicated number.
    if (ours(fd))
        open_here[fd] = false;
    return next<int (*)(int)>("close")(fd);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    // Every request here takes one pointer argument; a null one fails with EFAULT before the power
    // state is even looked at.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!ours(fd))
        return next<int (*)(int, unsigned long, ...)>("ioctl")(fd, req, arg);
    if (!arg)
        return fail(EFAULT);
    return request(fd, req, arg);
}

}  // extern "C"
