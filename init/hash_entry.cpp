#include "init/hash_entry.h"

#include "init/log.h"
#include "init/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// The key of an entry as one number whose unsigned order is the order of
// compare_entries: device, then inode, each as a signed 32-bit number
// (flipping the sign bit maps signed order onto unsigned order). The set
// compares these numbers where it keeps them, never reaching into the
// entries.
uint64_t key_of(const hash_entry *e)
{
    return uint64_t(e->device ^ 0x80000000u) << 32 | uint64_t(e->inode ^ 0x80000000u);
}

// The process-wide set of entries, by key. An entry is found by its key in
// a hash table (open addressing, linear probing), whatever the order in
// which the keys came; the keys are also kept in a list, which is sorted
// only when the entries are visited in order: the part added since the
// last visit is sorted once and merged into the sorted rest. Every list
// order thus costs the same. A removed entry leaves its key in the table
// (marked removed) and in the list, so a key is listed once however often
// it comes back.
class entry_set {
public:
    // What a slot holds after its entry was removed.
    static hash_entry *removed() { return &removed_marker; }

    // Where the entry of the key is kept (removed() after a removal), or
    // null when the key was never held.
    hash_entry **slot(uint64_t key)
    {
        if (slots_.empty())
            return nullptr;
        for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (!slots_[i].entry)
                return nullptr;
            if (slots_[i].key == key)
                return &slots_[i].entry;
        }
    }

    // The slot of the key, made (holding removed()) when the key is new;
    // throws std::bad_alloc when the set cannot grow (nothing changed).
    hash_entry **add(uint64_t key)
    {
        if (hash_entry **held = slot(key))
            return held;
        // At most seven tenths full, so that a search ends soon.
        if (10 * (keys_ + 1) > 7 * slots_.size())
            grow();
        order_.push_back(key);  // may throw: the table is not yet changed
        size_t i = home(key);
        while (slots_[i].entry)
            i = (i + 1) & (slots_.size() - 1);
        slots_[i].key = key;
        slots_[i].entry = removed();
        keys_++;
        return &slots_[i].entry;
    }

    // Every entry in ascending key order.
    template <class F> void each(F visit)
    {
        sort_keys();
        for (uint64_t key : order_) {
            hash_entry *e = *slot(key);
            if (e != removed())
                visit(e);
        }
    }

    // Forgets every key; the memory goes too.
    void clear()
    {
        std::vector<slot_t>().swap(slots_);
        std::vector<uint64_t>().swap(order_);
        sorted_ = 0;
        keys_ = 0;
    }

private:
    // A slot without an entry (null) was never used.
    struct slot_t {
        uint64_t key;
        hash_entry *entry;
    };
    static hash_entry removed_marker;

    size_t home(uint64_t key) const
    {
        // Fibonacci hashing: neighbouring inodes spread over the table.
        return size_t((key * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - shift_));
    }

    void grow()
    {
        unsigned shift = slots_.empty() ? 6 : shift_ + 1;
        std::vector<slot_t> bigger(size_t(1) << shift, slot_t{0, nullptr});
        order_.reserve(bigger.size() * 7 / 10);
        std::swap(slots_, bigger);
        shift_ = shift;
        for (const slot_t &s : bigger) {
            if (!s.entry)
                continue;
            size_t i = home(s.key);
            while (slots_[i].entry)
                i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }

    void sort_keys()
    {
        if (sorted_ == order_.size())
            return;
        auto middle = order_.begin() + std::ptrdiff_t(sorted_);
        std::sort(middle, order_.end());
        std::inplace_merge(order_.begin(), middle, order_.end());
        sorted_ = order_.size();
    }

    std::vector<slot_t> slots_;
    unsigned shift_ = 0;
    size_t keys_ = 0;
    std::vector<uint64_t> order_;  // every key once; sorted up to sorted_
    size_t sorted_ = 0;
};

hash_entry entry_set::removed_marker{};

entry_set &entries()
{
    // Never destroyed: entries still held at exit stay reachable, as the
    // boot leaves them.
    static entry_set *set = new entry_set;
    return *set;
}

// The descriptor of the kernel file while load_all runs, and the
// failed-write count of the whole process.
int hashlist_fd = -1;
int failed_writes = 0;

const char TYPE_LETTERS[] = {'s', 'x', 'd', 't', 'p'};

bool type_has_hash(int type) { return type == 0 || type == 3; }

// Room for " " and a long in decimal, sign included.
constexpr size_t DECIMAL_ROOM = 2 + 20;

// Writes " " and the number as "%ld" would (no NUL); the bytes written.
size_t append_decimal(char *out, long value)
{
    char digits[20];
    size_t n = 0;
    // The magnitude in unsigned arithmetic: the most negative long has no
    // positive counterpart.
    unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value)
                                        : static_cast<unsigned long>(value);
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t len = 0;
    out[len++] = ' ';
    if (value < 0)
        out[len++] = '-';
    while (n > 0)
        out[len++] = digits[--n];
    return len;
}

// SHA-1 of the file at the path, read through a stdio stream in 4096-byte
// pieces; the failures are traced as the duplicate decision's own.
int compare_hash(const char *path, uint8_t digest[SHA1_DIGEST_LENGTH])
{
    int r = sha1_file(path, digest);
    switch (r) {
    case -1:
        log_trace("Cannot open %s\n", path);
        break;
    case -2:
        log_trace("Memory allocation failure in %s\n", "compare_hash");
        break;
    case -4:
        log_trace("cannot seek %s\n", "compare_hash");
        break;
    case -5:
        log_trace("error reading %s\n", "compare_hash");
        break;
    }
    return r;
}

// Which of two entries with one key stays: true for the new one.
bool second_selected(const hash_entry *stored, const hash_entry *fresh, const char *path)
{
    uint8_t digest[SHA1_DIGEST_LENGTH];
    int rc = compare_hash(path, digest);
    if (rc != 0) {
        log_trace("Duplicate different hashes %s - Hash error %d\n", path, rc);
        return false;
    }
    if (std::memcmp(digest, stored->sha1, SHA1_DIGEST_LENGTH) == 0) {
        log_trace("Duplicate different hashes %s - First one selected\n", path);
        return false;
    }
    if (std::memcmp(digest, fresh->sha1, SHA1_DIGEST_LENGTH) == 0) {
        log_trace("Duplicate different hashes %s - Second one selected\n", path);
        return true;
    }
    log_trace("Duplicate different hashes %s - Hash error %d\n", path, 0);
    return false;
}

void write_entry(const hash_entry *e)
{
    char buffer[HASH_RECORD_MAX];
    int len = format_entry(e, buffer);
    if (len <= 0)
        return;
    // A record the kernel took only in part is no record: a failed write.
    if (write(hashlist_fd, buffer, size_t(len)) != ssize_t(len))
        failed_writes++;
}

void print_entry(const hash_entry *e)
{
    char buffer[HASH_RECORD_MAX];
    int len = format_entry(e, buffer);
    const char *source = e->source ? e->source : "(none)";
    if (len <= 0) {
        std::fprintf(stderr, "%6d %d %s BAD\n", int32_t(e->inode), len, source);
        return;
    }
    // The text part starts after the hash bytes for s and t records and
    // right after the letter for the others.
    const char *text = buffer + (type_has_hash(e->type) ? 1 + SHA1_DIGEST_LENGTH : 1);
    std::printf("%6d %d %s %s\n", int32_t(e->inode), len, source, text);
}

}  // namespace

int compare_entries(const void *a, const void *b)
{
    const hash_entry *x = static_cast<const hash_entry *>(a);
    const hash_entry *y = static_cast<const hash_entry *>(b);
    int32_t xd = int32_t(x->device), yd = int32_t(y->device);
    if (xd != yd)
        return xd < yd ? -1 : 1;
    int32_t xi = int32_t(x->inode), yi = int32_t(y->inode);
    if (xi != yi)
        return xi < yi ? -1 : 1;
    return 0;
}

int stat_ids(const char *path, uint32_t *inode, uint32_t *device)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        *inode = 0;
        *device = 0;
        return -1;
    }
    *inode = uint32_t(st.st_ino);
    *device = uint32_t(st.st_dev);
    return 0;
}

void free_hash_entry(hash_entry *entry)
{
    if (!entry)
        return;
    if (entry->credentials) {
        std::free(entry->credentials->types);
        std::free(entry->credentials->values);
        std::free(entry->credentials);
    }
    std::free(entry);
}

hash_entry *insert_entry(hash_entry *entry, const char *path)
{
    if (!entry)
        return nullptr;
    hash_entry **slot;
    try {
        slot = entries().add(key_of(entry));
    } catch (const std::bad_alloc &) {
        free_hash_entry(entry);
        return nullptr;
    }
    if (*slot == entry_set::removed())
        *slot = entry;  // a new key, or one whose entry was removed
    hash_entry *stored = *slot;
    if (stored == entry)
        return stored;
    if (std::memcmp(stored->sha1, entry->sha1, SHA1_DIGEST_LENGTH) != 0 &&
        second_selected(stored, entry, path)) {
        // Replaced in place: the key is never without an entry.
        *slot = entry;
        free_hash_entry(stored);
        return entry;
    }
    free_hash_entry(entry);
    return stored;
}

hash_entry *find_entry(const hash_entry *key)
{
    if (!key)
        return nullptr;
    hash_entry **slot = entries().slot(key_of(key));
    return slot && *slot != entry_set::removed() ? *slot : nullptr;
}

hash_entry *delete_entry(const hash_entry *key)
{
    if (!key)
        return nullptr;
    hash_entry **slot = entries().slot(key_of(key));
    if (!slot || *slot == entry_set::removed())
        return nullptr;
    hash_entry *stored = *slot;
    *slot = entry_set::removed();
    return stored;
}

int new_hash_entry(uint32_t device, uint32_t inode, const char *source, int a1, int a2,
                   int a3, int type, const uint8_t hash[SHA1_DIGEST_LENGTH],
                   const char *path, int count, const long *types, const long *values,
                   long source_id)
{
    hash_entry *e = static_cast<hash_entry *>(std::calloc(1, sizeof(hash_entry)));
    if (!e)
        return -12;
    e->inode = inode;
    e->device = device;
    e->type = type;
    e->a1 = a1;
    e->a2 = a2;
    e->a3 = a3;
    e->source = source;
    e->source_id = source_id;
    std::memcpy(e->sha1, hash, SHA1_DIGEST_LENGTH);
    if (count > 0 && types && values) {
        auto *c = static_cast<entry_credentials *>(std::calloc(1, sizeof(entry_credentials)));
        long *t = static_cast<long *>(std::calloc(size_t(count), sizeof(long)));
        long *v = static_cast<long *>(std::calloc(size_t(count), sizeof(long)));
        if (c && t && v) {
            std::memcpy(t, types, size_t(count) * sizeof(long));
            std::memcpy(v, values, size_t(count) * sizeof(long));
            c->count = count;
            c->types = t;
            c->values = v;
            e->credentials = c;
        } else {
            std::free(c);
            std::free(t);
            std::free(v);
        }
    }
    insert_entry(e, path);
    return 0;
}

int format_credentials(char *buffer, const hash_entry *entry)
{
    const entry_credentials *c = entry->credentials;
    if (!c)
        return 0;
    size_t len = std::strlen(buffer);
    for (int i = 0; i < c->count && len < HASH_RECORD_MAX; i++) {
        char pair[2 * DECIMAL_ROOM];
        size_t n = append_decimal(pair, c->types[i]);
        n += append_decimal(pair + n, c->values[i]);
        // Cut at the buffer's end like snprintf: the caller sees a text
        // that fills the buffer.
        size_t room = HASH_RECORD_MAX - len - 1;
        std::memcpy(buffer + len, pair, n < room ? n : room);
        buffer[len + (n < room ? n : room)] = '\0';
        len += n;
    }
    return 0;
}

int format_entry(const hash_entry *entry, char *buffer)
{
    if (entry->type < 0 || entry->type > 4) {
        buffer[0] = '?';
        return -1;
    }
    size_t offset = 1;
    buffer[0] = TYPE_LETTERS[entry->type];
    if (type_has_hash(entry->type)) {
        std::memcpy(buffer + 1, entry->sha1, SHA1_DIGEST_LENGTH);
        offset += SHA1_DIGEST_LENGTH;
    }
    // The text is built apart so that the hash bytes, which may hold NUL
    // bytes, never meet string functions. Its numbers are written by hand:
    // one record per file makes this the boot's busiest formatting.
    char text[HASH_RECORD_MAX];
    int count = entry->credentials ? entry->credentials->count : 0;
    size_t n = 0;
    n += append_decimal(text + n, int32_t(entry->device));
    n += append_decimal(text + n, int32_t(entry->inode));
    n += append_decimal(text + n, entry->a1);
    n += append_decimal(text + n, entry->a2);
    n += append_decimal(text + n, entry->a3);
    n += append_decimal(text + n, entry->source_id);
    n += append_decimal(text + n, count);
    text[n] = '\0';
    if (entry->credentials) {
        format_credentials(text, entry);
        n = std::strlen(text);
    }
    if (offset + n + 2 > HASH_RECORD_MAX) {
        buffer[0] = '?';
        return -1;
    }
    std::memcpy(buffer + offset, text, n);
    buffer[offset + n] = '\0';
    buffer[offset + n + 1] = '\n';
    return int(offset + n + 2);
}

int load_all(const char *path)
{
    hashlist_fd = open_hash_list_file(path);
    if (hashlist_fd < 0) {
        log_error("Securityfs hashlist %s not found\n", path);
        return -2;
    }
    const int failed_before = failed_writes;
    entries().each(write_entry);
    // A kernel file may answer for what it was given only when it is
    // closed: a refused close is records it does not hold, and counts as
    // a failed write.
    if (close(hashlist_fd) != 0)
        failed_writes++;
    hashlist_fd = -1;
    if (failed_writes > 0)
        log_error("%d hash write errors\n", failed_writes);
    // A record the kernel refused or took only in part is a record it does
    // not hold: the writing failed, whatever the other records did.
    return failed_writes > failed_before ? -3 : 0;
}

int print_entries()
{
    entries().each(print_entry);
    std::fflush(stdout);
    return 0;
}

void release_all_entries()
{
    entry_set &set = entries();
    set.each(free_hash_entry);
    // The set's memory goes too: the next load starts as the boot's.
    set.clear();
}

int hash_write_errors() { return failed_writes; }
