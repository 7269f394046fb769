#include "init/confdata.h"

#include "creds/creds.h"
#include "init/digest.h"
#include "init/hash_entry.h"
#include "init/log.h"
#include "init/refhashlist.h"
#include "init/safe_open.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char *const IMMUTABLE_PATHS[] = {
    "/etc/init", "/etc/init/xsession", "/etc/init/xsession/ui-startup", "/etc/init.d",
    "/etc/prestart",
};
const char *const PROTECTED_PATHS[] = {
    "/etc", "/usr", "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/etc/memnotify",
};

constexpr int TYPE_IMMUTABLE = 2;  // d
constexpr int TYPE_PROTECTED = 4;  // p

// Adds the entries of the paths that exist: 0, or -1 when a path could not
// be examined. Only a path that is not there (no such file, or a file where
// a directory on its way should be) goes without an entry silently: one
// that is there but cannot be examined (a link loop, an I/O error) would
// otherwise lose its protection unseen.
template <size_t N>
int add_entries(const char *const (&paths)[N], int type, int count, const long *types,
                const long *values)
{
    static const uint8_t no_hash[SHA1_DIGEST_LENGTH] = {};
    int result = 0;
    for (const char *path : paths) {
        uint32_t inode, device;
        errno = 0;
        if (stat_ids(path, &inode, &device) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                log_error("cannot examine %s (%s)\n", path, std::strerror(errno));
                result = -1;
            }
            continue;
        }
        new_hash_entry(device, inode, platform_source_id, 0, 0, 0, type, no_hash, path,
                       count, types, values, 0);
    }
    return result;
}

// The SHA-1 of the file, read in pieces from one descriptor and never past
// the cap: 0; 1 when the file holds more than INIT_CONF_MAX bytes (it is
// not read further); -1 when it cannot be opened, -5 on a read error (both
// reported on standard error, as hash_calculate does).
int hash_capped(const char *path, uint8_t digest[SHA1_DIGEST_LENGTH])
{
    int fd = open_regular_file(path);
    if (fd < 0) {
        std::fprintf(stderr, "Cannot open %s\n", path);
        return -1;
    }
    sha1_ctx ctx;
    sha1_init(&ctx);
    uint64_t total = 0;
    unsigned char piece[16384];
    int result = 0;
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "error reading %s\n", "hash_calculate");
            result = -5;
            break;
        }
        if (n == 0)
            break;
        total += uint64_t(n);
        if (total > INIT_CONF_MAX) {
            result = 1;
            break;
        }
        sha1_update(&ctx, piece, uint32_t(n));
    }
    close(fd);
    sha1_final(digest, &ctx);
    return result;
}

}  // namespace

int add_protection_entries()
{
    long value = -1;
    long type = creds_from_text("tcb", &value);
    int count = type == -1 ? 0 : 1;
    int result = add_entries(IMMUTABLE_PATHS, TYPE_IMMUTABLE, count, &type, &value);
    log_trace("Configuration data protection immutable entries added\n");
    if (add_entries(PROTECTED_PATHS, TYPE_PROTECTED, count, &type, &value) != 0)
        result = -1;
    log_trace("Configuration data protection protected entries added\n");
    return result;
}

int check_init_conf()
{
    // The lookup key lives on the stack: there is no allocation to fail.
    hash_entry key{};
    if (stat_ids(INIT_CONF_PATH, &key.inode, &key.device) != 0) {
        log_trace("%s is missing\n", INIT_CONF_PATH);
        return -1;
    }
    const hash_entry *entry = find_entry(&key);
    if (!entry) {
        log_trace("%s has no reference hash\n", INIT_CONF_PATH);
        return 0;
    }
    uint8_t digest[SHA1_DIGEST_LENGTH];
    int hashed = hash_capped(INIT_CONF_PATH, digest);
    if (hashed > 0) {
        // No configuration file is that large: a changed one, and reading
        // it all would only hold the boot up.
        log_trace("%s is larger than %u bytes\n", INIT_CONF_PATH, unsigned(INIT_CONF_MAX));
        return -1;
    }
    if (hashed != 0) {
        log_trace("Unable to calculate hash for %s\n", INIT_CONF_PATH);
        return -1;
    }
    if (std::memcmp(digest, entry->sha1, SHA1_DIGEST_LENGTH) != 0) {
        log_trace("Hash mismatch %s\n", INIT_CONF_PATH);
        return -1;
    }
    return 0;
}
