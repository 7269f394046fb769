// An in-memory NAND flash for the configuration area's fuzz target: the
// "config" partition that the library finds in "/proc/mtd" and opens as
// "/dev/mtd1" is a memory file with the NAND rules: whole pages written on
// page boundaries, programming only clears bits until the erase block is
// erased, bad blocks refuse writes and erases, and an armed power cut
// stops the N-th page program or erase half-way (in one of three shapes)
// and fails every later request until the next power-on.
//
// The flash may have a user OTP region, reached on a descriptor switched
// into OTP mode (OTPSELECT): reads and page programs there go to the OTP
// bytes (programs only clear bits, never on a locked region), and the
// power cut counts them too. Armed faults fail the N-th switch into or
// out of OTP mode, an unreadable page fails every read that touches it
// (EBADMSG) until its erase block is erased, and a bit flip changes one
// bit of a byte already written (not erased) of the partition as the N-th
// read request arrives, as a cell that loses its charge.
//
// Only those two paths and the descriptors opened on them are served
// here; everything else goes to the C library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mem_nand {

struct geometry {
    uint32_t blocks;  // erase blocks of the partition
    uint32_t erase;   // erase block size
    uint32_t page;    // page (write) size
};

// A new flash: the given bytes at its start, then (when otp is not 0) in
// its OTP region of otp bytes, the rest erased; bit k of bad marks erase
// block k bad. Disarms every fault and powers on.
void reset(const geometry &g, const uint8_t *image, size_t length, uint32_t bad,
           uint32_t otp = 0);
// Locks the OTP region, as OTPLOCK does.
void lock_otp();

// What a cut operation leaves: its first half done, its last half done
// (an erase wiping the block's end first), or its first half done and
// random bits of it in the rest.
enum cut_shape { first_bytes, last_bytes, random_bits };
// The n-th flash operation from now (1 the next) loses power; 0 disarms.
// Also starts a new record of operations (operations()).
void arm_power_cut(unsigned n, cut_shape shape = first_bytes, uint32_t seed = 1);
bool powered_off();
// Power back on, the cut disarmed.
void power_on();

// The flash operations (page programs and erases) since the power cut was
// last armed, the cut one last when the power was cut.
struct operation {
    bool erase;
    bool otp;         // a program of the OTP region
    uint64_t offset;  // of the page or erase block
};
const std::vector<operation> &operations();

// The on-th switch into OTP mode from now and the off-th switch out of it
// fail (EIO); 0 for none. Counts from now.
void arm_otp_faults(unsigned on, unsigned off);
// Whether an armed OTP fault failed a request since it was armed.
bool otp_fault_fired();

// The page at that offset of the partition fails every read touching it
// until its erase block is erased; a negative offset disarms.
void arm_unreadable(int64_t offset);
// The offset of the unreadable page, or -1 when none is.
int64_t unreadable_page();

// As the n-th read request on the partition from now arrives (1 the
// next), one bit of a written byte flips: of the W bytes that are not 0xFF,
// in address order, the one at (pick & 0x1FFF) * W / 0x2000, its bit
// pick >> 13. 0 disarms. A flip that finds no written byte does nothing.
void arm_bit_flip(unsigned n, uint16_t pick);
// The partition's offset of the flipped byte, or -1 while none flipped.
int64_t flipped_byte();

// The flash's bytes (and those of its OTP region).
const std::string contents();
const std::string otp_contents();

// What the flash holds, to put back later: bytes, OTP region and its lock,
// the unreadable page and the bit flip (due or done).
struct snapshot {
    std::vector<uint8_t> bytes, otp;
    bool locked;
    int64_t unreadable;
    unsigned flip_at;
    int64_t flipped;
};
snapshot save();
// Puts it back, powered on, the power cut and OTP faults disarmed.
void restore(const snapshot &s);

// Times "/dev/mtd1" was opened here (to check that the target really
// reaches this flash and no real one).
unsigned opens();

}  // namespace mem_nand
