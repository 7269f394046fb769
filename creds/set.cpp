/*
 * Keeps a credential set in one heap block. Its list holds entries, each a header word giving the
 * type and the value count, followed by that many values; creds_add keeps at most one entry per
 * type. A null handle is the empty set: creds_add allocates the block on first use, and the
 * readers treat null as empty. Every size change goes through creds_resize_entry, which rotates
 * the changing entry to the list's end and grows the block to the exact room needed, so the other
 * entries keep their order. Readers walk the entries with creds_entries, which stops at a header
 * that runs past actual.
 */
#include "creds/creds.h"
#include "creds/internal.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// glibc's report for a failed assertion. The two invariant checks of
// creds_add stay active in every build type, with the library's own name.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));
// __assert_fail does not return, so a failed check ends the call even in builds where assert is
// compiled out. Both checks read the caller's variable named handle, a creds_handle pointer.
#define CREDS_ASSERT(expr, text) \
    ((expr) ? void(0) : __assert_fail(text, "creds", __LINE__, "creds_add"))
#define ASSERT_FOUND(i) CREDS_ASSERT((i) <= (*handle)->actual, "i <= handle->actual")
#define ASSERT_TYPE(r)                                                      \
    CREDS_ASSERT(uint32_t(type) == (((*handle)->list[r]) & 0xffff),         \
                 "type == ((handle->list[i]) & 0xffff)")

namespace {

// Largest list a block can describe without the byte size wrapping on a
// 32-bit size_t.
constexpr uint64_t max_room = (SIZE_MAX / sizeof(uint32_t)) - 2;

// Reallocates the block to room list words; null leaves it untouched.
creds_handle grow_block(creds_handle handle, uint64_t room)
{
    // The +2 in the byte size is room for the allocated and actual words ahead of the list.
    // Refusing larger room keeps that size from wrapping and keeps allocated from being truncated.
    if (room > max_room || room > UINT32_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    auto grown = static_cast<creds_handle>(
        std::realloc(handle, (size_t(room) + 2) * sizeof(uint32_t)));
    if (!grown)
        return nullptr;
    grown->allocated = uint32_t(room);
    // A null handle makes realloc allocate a fresh block, whose actual must be set here. A grown
    // block keeps its actual and its words.
    if (!handle)
        grown->actual = 0;
    return grown;
}

void reverse_words(uint32_t *first, uint32_t *last)
{
    // Reverses the half-open range [first, last). last is stepped back before each comparison, so
    // the middle word of an odd-length range stays put.
    while (first < last && first < --last) {
        uint32_t t = *first;
        *first++ = *last;
        *last = t;
    }
}

// Moves the entry [index, index + size) to the end of the list while the
// other entries keep their order.
void move_to_end(creds_handle h, uint32_t index, uint32_t size)
{
    uint32_t *l = h->list;
    // Three reversals rotate the tail in front of the entry. Example: A a B b b, with the A entry
    // at 0 and size 2, becomes A a b b B, then a A b b B, then B b b A a.
    reverse_words(l + index + size, l + h->actual);
    reverse_words(l + index, l + index + size);
    reverse_words(l + index, l + h->actual);
}

// Grows or shrinks the entry starting at index (or a new one at actual) to
// count values. Returns the entry's new index, or -1: for a count of 0
// (the entry is dropped), past the header's limit, or when memory runs out
// (the set stays valid, the entry possibly moved to the end).
long creds_resize_entry(creds_handle *hp, uint32_t index, uint32_t type, uint32_t count)
{
    creds_handle h = *hp;
    // Checked before any change, so a count past the limit leaves the set exactly as it was.
    if (count > CREDS_MAX_VALUES)
        return -1;
    if (index >= h->actual) {
        if (count == 0)
            return -1;
        // A new entry in a full block grows the block at once by room for the header and every
        // value, so the growth below needs no second realloc. Example: a full block of 40 words
        // and one value gives 42.
        if (h->actual == h->allocated) {
            creds_handle g = grow_block(h, uint64_t(h->allocated) + 1 + count);
            if (!g)
                return -1;
            *hp = h = g;
        }
        index = h->actual;
        // The new header starts with 0 values and is then grown like any existing entry.
        h->list[h->actual++] = creds_header(type, 0);
    }
    uint32_t present = creds_header_count(h->list[index]);
    // An entry already of the asked size stays where it is; this is how a uid or gid is replaced
    // in place.
    if (present == count)
        return index;
    uint32_t size = 1 + present;
    // Only an entry that is not already last gets moved, so its words can then grow or shrink at
    // the list's end without shifting the others.
    if (index + size < h->actual) {
        move_to_end(h, index, size);
        index = h->actual - size;
    }
    if (count > present) {
        uint32_t growth = count - present;
        // Growth asks for exactly the missing words, and the new values start at zero.
        if (uint64_t(h->actual) + growth > h->allocated) {
            creds_handle g = grow_block(h, uint64_t(h->actual) + growth);
            if (!g)
                return -1;
            *hp = h = g;
        }
        std::memset(h->list + h->actual, 0, growth * sizeof(uint32_t));
        h->actual += growth;
    } else {
        // Shrinking cuts the entry's last values, since the entry now ends the list.
        h->actual -= present - count;
    }
    // For a count of 0 the header goes too; after the move the entry is the last one.
    if (count == 0) {
        h->actual = index;
        return -1;
    }
    // The header gets its new count only once every size change has succeeded.
    h->list[index] = creds_header(type, count);
    return index;
}

}  // namespace

uint32_t creds_find_entry(const creds_set *h, uint32_t type)
{
    creds_entries walk(h);
    creds_entry_view e;
    while (walk.next(e))
        if (e.type == type)
            return e.at;
    return h->actual;
}

bool creds_words_whole(const uint32_t *words, uint32_t count)
{
    uint32_t i = 0;
    while (i < count) {
        uint32_t n = creds_header_count(words[i]);
        // n >= count - i means the header and its n values need more words than are left. Example:
        // {header(1, 2), 5} with count 2 fails at i 0, since 2 >= 2.
        if (n >= count - i)
            return false;
        i += 1 + n;
    }
    return true;
}

// The empty set is a null handle; creds_add allocates the block on first use.
creds_handle creds_empty() { return nullptr; }

creds_handle creds_reset(creds_handle handle)
{
    // Keeps the block and its room, so the next adds reuse them.
    if (handle)
        handle->actual = 0;
    return handle;
}

void creds_release(creds_handle handle) { std::free(handle); }

creds_handle creds_from_list(const uint32_t *words, int count)
{
    // Null words are rejected before creds_words_whole reads them. Count 0 with null words passes
    // and gives an empty block.
    if (count < 0 || uint64_t(count) > max_room || (count > 0 && !words) ||
        !creds_words_whole(words, uint32_t(count))) {
        errno = EINVAL;
        return nullptr;
    }
    auto h = static_cast<creds_handle>(std::malloc((size_t(count) + 2) * sizeof(uint32_t)));
    if (!h)
        return nullptr;
    // The new block has exactly count words of room, so the next add that needs space grows it.
    h->actual = h->allocated = uint32_t(count);
    if (count)
        std::memcpy(h->list, words, size_t(count) * sizeof(uint32_t));
    return h;
}

const uint32_t *creds_raw_list(const creds_set *handle, int *count)
{
    // Without a place for the count nothing is reported, even for a valid set.
    if (!count)
        return nullptr;
    if (!handle) {
        *count = 0;
        return nullptr;
    }
    *count = int(handle->actual);
    return handle->list;
}

int creds_has(const creds_set *h, int type, int value)
{
    // Types above CREDS_TYPE_GRP are never held, including negative ones read as unsigned.
    if (!h || unsigned(type) > CREDS_TYPE_GRP)
        return 0;
    uint32_t i = creds_find_entry(h, uint32_t(type));
    // A missing entry gives count 0, so v is never read.
    uint32_t count = i < h->actual ? creds_header_count(h->list[i]) : 0;
    const uint32_t *v = h->list + i + 1;
    switch (type) {
    case CREDS_TYPE_CAP:
        // Capabilities are bits, and value / 32 picks the word. Example: 40 is bit 8 of the second
        // word.
        return value >= 0 && uint64_t(value) < 32ull * count &&
               ((v[value / 32] >> (value % 32)) & 1u);
    case CREDS_TYPE_UID:
    case CREDS_TYPE_GID:
        // Only an entry with exactly one value counts.
        return count == 1 && v[0] == uint32_t(value);
    // The group list is searched first, then the GID entry. That second call takes the uid/gid
    // case, so it recurses no further.
    default:
        for (uint32_t k = 0; k < count; k++)
            if (v[k] == uint32_t(value))
                return 1;
        // A process is taken to be in its own primary group.
        return creds_has(h, CREDS_TYPE_GID, value);
    }
}

int creds_test(const creds_set *handle, int type, int value)
{
    return creds_has(handle, type, value);
}

int creds_entry(const creds_set *h, int index, int *value)
{
    if (!h || index < 0)
        return -1;
    // left counts down the credentials still to skip: one per set capability bit, one per uid or
    // gid entry, one per group value. Other types add none.
    uint32_t left = uint32_t(index);
    creds_entries walk(h);
    creds_entry_view e;
    while (walk.next(e)) {
        const uint32_t type = e.type, count = e.count;
        const uint32_t *v = e.values;
        if (type == CREDS_TYPE_CAP) {
            for (uint32_t w = 0; w < count; w++)
                for (uint32_t b = 0; b < 32; b++) {
                    if (!((v[w] >> b) & 1u))
                        continue;
                    if (left-- == 0) {
                        if (value)
                            *value = int(32 * w + b);
                        return CREDS_TYPE_CAP;
                    }
                }
        } else if (type == CREDS_TYPE_UID || type == CREDS_TYPE_GID) {
            // An empty uid or gid entry is skipped without using up an index.
            if (count > 0 && left-- == 0) {
                if (value)
                    *value = int(v[0]);
                return int(type);
            }
        } else if (type == CREDS_TYPE_GRP) {
            if (left < count) {
                if (value)
                    *value = int(v[left]);
                return CREDS_TYPE_GRP;
            }
            left -= count;
        }
    }
    return -1;
}

int creds_add(creds_handle *handle, int type, int value)
{
    if (!handle)
        return -1;
    // The first add on an empty set allocates the initial room.
    if (!*handle) {
        creds_handle h = grow_block(nullptr, CREDS_INITIAL_ROOM);
        if (!h)
            return -1;
        *handle = h;
    }
    // The lookup runs before the type check, on the low 16 bits of type only, since that is what a
    // header can hold.
    uint32_t i = creds_find_entry(*handle, uint32_t(type) & 0xFFFF);
    ASSERT_FOUND(i);
    if (unsigned(type) > CREDS_TYPE_GRP)
        return -1;

    long r;
    switch (type) {
    case CREDS_TYPE_CAP:
        // The bitmap is resized to two words, capabilities 0 to 63, before the value is checked.
        // So an out-of-range value still leaves the entry in place, and a longer bitmap loses its
        // extra words.
        r = creds_resize_entry(handle, i, CREDS_TYPE_CAP, 2);
        if (r < 0)
            return -1;
        ASSERT_TYPE(r);
        if (value < 0 || value > 63)
            return -1;
        (*handle)->list[r + 1 + value / 32] |= 1u << (value % 32);
        return 0;
    case CREDS_TYPE_GRP: {
        creds_handle h = *handle;
        uint32_t count = i < h->actual ? creds_header_count(h->list[i]) : 0;
        // A value already listed changes nothing and counts as success.
        for (uint32_t k = 0; k < count; k++)
            if (h->list[i + 1 + k] == uint32_t(value))
                return 0;
        // The grown entry ends the list, and the new value goes into its last slot.
        r = creds_resize_entry(handle, i, CREDS_TYPE_GRP, count + 1);
        if (r < 0)
            return -1;
        ASSERT_TYPE(r);
        (*handle)->list[r + 1 + count] = uint32_t(value);
        return 0;
    }
    default:
        // A uid or gid holds one value, so an existing one is overwritten in place.
        r = creds_resize_entry(handle, i, uint32_t(type), 1);
        if (r < 0)
            return -1;
        ASSERT_TYPE(r);
        (*handle)->list[r + 1] = uint32_t(value);
        return 0;
    }
}

void creds_remove(creds_handle h, int type, int value)
{
    if (!h || unsigned(type) > CREDS_TYPE_GRP)
        return;
    uint32_t i = creds_find_entry(h, uint32_t(type));
    if (i >= h->actual)
        return;
    uint32_t count = creds_header_count(h->list[i]);
    uint32_t *v = h->list + i + 1;
    // Drops n words at position at, closing the gap in place.
    auto drop = [h](uint32_t at, uint32_t n) {
        std::memmove(h->list + at, h->list + at + n, (h->actual - at - n) * sizeof(uint32_t));
        h->actual -= n;
    };
    switch (type) {
    // Clearing a bit keeps the bitmap entry, even when every bit is then zero.
    case CREDS_TYPE_CAP:
        if (value >= 0 && uint64_t(value) < 32ull * count)
            v[value / 32] &= ~(1u << (value % 32));
        return;
    case CREDS_TYPE_UID:
    case CREDS_TYPE_GID:
        // A uid or gid entry is dropped whatever value was asked for.
        drop(i, 1 + count);
        return;
    default:
        for (uint32_t k = 0; k < count; k++) {
            if (v[k] != uint32_t(value))
                continue;
            // The last value takes the found one's place and the header loses one from its count,
            // so the list's last word can be dropped. Example: 7 8 9 without 7 becomes 9 8.
            if (count == 1) {
                drop(i, 2);
            } else {
                v[k] = v[count - 1];
                h->list[i] = creds_header(CREDS_TYPE_GRP, count - 1);
                // i + count is the index of the entry's last value.
                drop(i + count, 1);
            }
            return;
        }
    }
}
