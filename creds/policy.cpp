/*
 * Turns space-separated flag words into a flag value and back, using a table of word groups. It
 * also sends credential sets and policy names to the kernel's policy file by ioctl. Each word sets
 * the bits of its own group, so parsing rejects unknown words and a second word of one group. The
 * set requests go through send_set and credp_ioctl, which open the file anew for every request.
 */
#include "creds/creds.h"
#include "support/tarvo_kernel_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

// Each row is a word, its length, the bit group it belongs to and the value it gives that group.
// Rows of one group exclude each other, and a value of 0 names the group with all its bits clear.
const creds_flag_word creds_flag_words[9] = {
    {"none", 4, 0x07, 0},
    {"set", 3, 0x07, 1},
    {"add", 3, 0x07, 2},
    {"inherit", 7, 0x07, 3},
    {"not-inheritable", 15, 0x08, 0},
    {"inheritable", 11, 0x08, 0x08},
    {"realxid", 7, 0x10, 0x10},
    {"setxid", 6, 0x10, 0},
    {"trust-zone", 10, 0x20, 0x20},
};

int creds_flags_from_text(const char *text, int *mask)
{
    int local;
    // A null mask still lets the parse run; the groups it reports are then discarded.
    if (!mask)
        mask = &local;
    // Null text asks for the defaults, and the default mask tells which groups they cover.
    if (!text) {
        *mask = CREDS_FLAGS_DEFAULT_MASK;
        return CREDS_FLAGS_DEFAULT;
    }
    *mask = 0;
    int result = CREDS_FLAGS_DEFAULT;
    const char *p = text;
    while (*p) {
        size_t len = 0;
        while (p[len] && !std::isspace(static_cast<unsigned char>(p[len])))
            len++;
        // A run of whitespace gives empty words, which are skipped one character at a time.
        if (len == 0) {
            p++;
            continue;
        }
        const creds_flag_word *row = nullptr;
        for (const creds_flag_word &w : creds_flag_words)
            if (w.length == len && std::memcmp(w.word, p, len) == 0) {
                row = &w;
                break;
            }
        if (!row) {
            *mask = 0;
            return -1;
        }
        // A second word of an already set group fails, and *mask then reports only that group.
        if (*mask & row->group) {
            *mask = row->group;
            return -1;
        }
        *mask |= row->group;
        // Example: "add inheritable" clears the 0x07 and 0x08 bits of the default, sets 2 and
        // 0x08, and leaves *mask at 0x0F.
        result = (result & ~row->group) | row->value;
        p += len;
        if (*p)
            p++;
    }
    return result;
}

int creds_flags_to_text(int flags, int mask, char *buf, size_t size)
{
    if (!buf)
        size = 0;
    if (size > 0)
        buf[0] = '\0';
    size_t total = 0;
    // Copies a piece as far as the buffer has room; counts all of it.
    auto put = [&](const char *s, size_t len) {
        if (total < size) {
            size_t room = size - 1 - total;
            size_t n = len < room ? len : room;
            std::memcpy(buf + total, s, n);
            buf[total + n] = '\0';
        }
        total += len;
    };
    // Example: flags 0x09, mask 0x0F and size 5 give the words "set" and "inheritable". The buffer
    // then holds "set " and 15 is returned, as snprintf would, so a caller can size a second call.
    for (const creds_flag_word &w : creds_flag_words) {
        if (!(w.group & mask) || (flags & w.group) != w.value)
            continue;
        if (total)
            put(" ", 1);
        put(w.word, w.length);
    }
    return int(total);
}

int credp_ioctl(int command, int flags, const char *name, const uint32_t *list, int count)
{
    // Never waits, and only the kernel's securityfs file takes the
    // request: a file of the image in its place fails it.
    int fd = tarvo_open_kernel_file(CREDP_POLICY_PATH, O_RDONLY, SECURITYFS_MAGIC);
    // Returns -errno when the open fails; otherwise the ioctl's result, with its errno kept across
    // the close.
    if (fd < 0)
        return -errno;
    credp_policy_request req{};
    req.flags = flags;
    req.name_length = name ? uint32_t(std::strlen(name)) : 0;
    req.name = name;
    // The count is zeroed without a list, and the list is nulled unless the count is positive.
    req.count = list ? count : 0;
    req.list = count > 0 ? list : nullptr;
    // Going through unsigned stops a command with its top bit set from being sign-extended into
    // the wider unsigned long.
    int r = ioctl(fd, static_cast<unsigned long>(unsigned(command)), &req);
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

namespace {

// The set's words for a request: its list and length, null and 0 when the
// set is empty.
int send_set(int command, int flags, const char *name, const creds_set *h)
{
    // A null set gives a null list and a count of 0.
    int count = 0;
    const uint32_t *list = creds_raw_list(h, &count);
    return credp_ioctl(command, flags, name, count > 0 ? list : nullptr, count);
}

}  // namespace

int creds_define_policy(int flags, const char *name, const creds_set *handle)
{
    return send_set(int(CREDP_IOC_DEFINE), flags, name, handle);
}

int creds_apply(const creds_set *handle)
{
    return creds_apply_with_flags(handle, 0x09);  // "set" and "inheritable"
}

int creds_apply_with_flags(const creds_set *handle, int flags)
{
    return send_set(int(CREDP_IOC_APPLY), flags, nullptr, handle);
}

int creds_policy_request(const char *name, int flags, const creds_set *handle)
{
    // The fallback sends only the name, so this kernel gets neither the flags nor the set.
    int r = send_set(int(CREDP_IOC_REQUEST), flags, name, handle);
    // A kernel that does not know the request is asked by name alone.
    if (r == -1 && errno == ENOTTY)
        return credp_name_request_89f2(name);
    return r;
}

int creds_policy_request_default(const char *name)
{
    return creds_policy_request(name, 1, nullptr);
}

int credp_name_request_89f1(const char *name)
{
    // Sends only the name, with flags 0 and no list.
    return credp_ioctl(int(CREDP_IOC_NAME_89F1), 0, name, nullptr, 0);
}

int credp_name_request_89f2(const char *name)
{
    return credp_ioctl(int(CREDP_IOC_NAME_89F2), 0, name, nullptr, 0);
}
