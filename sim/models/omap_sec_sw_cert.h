// The factory's software certificate for the simulated device, made by the
// tools that play the factory (make_sample_device, ks-sim sw-cert): the
// header fields the boot prints, the named SHA-1 entries, and the MAC of
// the manufacturer's key that the simulated secure side checks at the
// import (service 83). The key never leaves the simulator's library: the
// signing is asked of the simulator loaded into the process.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ks_sim {

struct sw_cert_entry {
    std::string name;         // at most 11 characters
    unsigned char sha1[20];
};

inline void sw_cert_put_u32(std::string &block, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        block[offset + size_t(i)] = char(value >> (8 * i));
}

inline uint32_t sw_cert_get_u32(const std::string &block, size_t offset)
{
    uint32_t value = 0;
    if (block.size() >= offset + 4)
        for (int i = 0; i < 4; i++)
            value |= uint32_t(uint8_t(block[offset + size_t(i)])) << (8 * i);
    return value;
}

constexpr size_t SW_CERT_VERSION_AT = 976;
constexpr size_t SW_CERT_TIMESTAMP_AT = 980;
// The first certificate's version; 1 would select the other layout.
constexpr uint32_t SW_CERT_FIRST_VERSION = 3;

// A certificate (header of 1116 bytes, the count at 1112) of the version
// and time stamp given with the entries in their order; unsigned.
inline std::string sw_cert_build(const std::vector<sw_cert_entry> &entries,
                                 uint32_t version = SW_CERT_FIRST_VERSION,
                                 uint32_t timestamp = 1796860800)
{
    std::string c(1116, '\0');
    sw_cert_put_u32(c, 0, 0x53574331);    // magic
    sw_cert_put_u32(c, 4, 1);             // key index
    sw_cert_put_u32(c, 24, 1116);         // header size
    sw_cert_put_u32(c, 340, 3);           // header version
    sw_cert_put_u32(c, 344, 0x56444154);  // sub magic
    sw_cert_put_u32(c, SW_CERT_VERSION_AT, version);
    sw_cert_put_u32(c, SW_CERT_TIMESTAMP_AT, timestamp);
    sw_cert_put_u32(c, 1112, uint32_t(entries.size()));
    for (const sw_cert_entry &e : entries) {
        std::string entry(32, '\0');
        memcpy(&entry[0], e.name.data(), e.name.size() < 11 ? e.name.size() : 11);
        memcpy(&entry[12], e.sha1, 20);
        c += entry;
    }
    return c;
}

// The named digests of a certificate as the device reads them (the count
// at 1112, the entries from 1116, only those within the certificate).
inline std::vector<sw_cert_entry> sw_cert_entries(const std::string &cert)
{
    std::vector<sw_cert_entry> entries;
    if (cert.size() < 1116)
        return entries;
    uint64_t count = sw_cert_get_u32(cert, 1112);
    for (uint64_t i = 0; i < count && 1116 + 32 * (i + 1) <= cert.size(); i++) {
        const char *at = cert.data() + 1116 + 32 * i;
        sw_cert_entry e{std::string(at, strnlen(at, 12)), {}};
        memcpy(e.sha1, at + 12, 20);
        entries.push_back(e);
    }
    return entries;
}

// The version the factory gives a new certificate: above the newest one
// the secure side of this process's simulator accepted and above the
// certificate given (the one on the flash, or empty). False off the
// simulated device, when the secure side's record cannot be read, or when
// no higher version is left.
inline bool sw_cert_next_version(const std::string &current, uint32_t &version)
{
    using kept_fn = int (*)(uint32_t *);
    void *sym = dlsym(RTLD_DEFAULT, "ks_sim_sw_cert_kept_version");
    if (!sym)
        return false;
    uint32_t kept = 0;
    if (reinterpret_cast<kept_fn>(sym)(&kept) < 0)
        return false;
    uint32_t highest = SW_CERT_FIRST_VERSION - 1;
    if (kept > highest)
        highest = kept;
    if (sw_cert_get_u32(current, SW_CERT_VERSION_AT) > highest)
        highest = sw_cert_get_u32(current, SW_CERT_VERSION_AT);
    if (highest == UINT32_MAX)
        return false;
    version = highest + 1;
    return true;
}

// Signs the certificate with the manufacturer's key through the simulator
// of this process; false off the simulated device or when the key cannot
// be had.
inline bool sw_cert_sign(std::string &cert)
{
    using sign_fn = int (*)(uint8_t *, uint32_t);
    void *sym = dlsym(RTLD_DEFAULT, "ks_sim_sign_sw_cert");
    if (!sym)
        return false;
    sign_fn sign = reinterpret_cast<sign_fn>(sym);
    return sign(reinterpret_cast<uint8_t *>(&cert[0]), uint32_t(cert.size())) == 0;
}

}  // namespace ks_sim
