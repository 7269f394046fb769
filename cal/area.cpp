// Area set-up: the context, the choice of the current configuration half,
// and the scan of every valid area into the lists of blocks.
#include "cal/cal.h"
#include "cal/half_table.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

void free_list(cal_block_node **list)
{
    cal_block_node *n = *list;
    while (n) {
        cal_block_node *next = n->next;
        cal_free_node(n);
        n = next;
    }
    *list = nullptr;
}

// Silences both report hooks for the span of a check whose findings are
// not the caller's concern.
struct quiet_reports {
    cal_error_fn error = cal_error_hook;
    cal_debug_fn debug = cal_debug_hook;
    quiet_reports()
    {
        cal_error_hook = nullptr;
        cal_debug_hook = nullptr;
    }
    ~quiet_reports()
    {
        cal_error_hook = error;
        cal_debug_hook = debug;
    }
    quiet_reports(const quiet_reports &) = delete;
    quiet_reports &operator=(const quiet_reports &) = delete;
};

// What a scan read of an area: its bytes from address 0, read in chunks
// that grow with what the walk needs, so that the used part of the area is
// read once and little more; pages that could not be read are noted.
//
// The first read takes two pages: a compacted half of small blocks holds
// its run in the first page and what proves the run complete in the
// second. Each later read at least doubles what was read (at most by one
// erase block), so that a long area takes few reads, and stops at an
// erase-block boundary that the walk does not need to cross. A header
// position behind an erased gap that lies beyond what was read is read
// alone (the area's data usually end there), until such a read has found
// a block: then the area goes on behind its gaps and is read in chunks.
struct image_reader {
    cal_context *ctx;
    cal_area *area;
    std::vector<unsigned char> &bytes;
    std::vector<uint32_t> &unreadable;
    bool exact_probes = true;
    uint64_t probe_read_at = UINT64_MAX;

    uint32_t size() const { return cal_area_size(ctx, area); }

    // Reads [from, to) page by page after a failed chunk: an unreadable
    // page spoils only what lies in it.
    void read_pages(uint32_t from, uint32_t to)
    {
        for (uint32_t a = from; a < to;) {
            uint32_t n = std::min(cal_round_up(a + 1, ctx->page_size) - a, to - a);
            if (cal_nand_read(ctx, area, a, bytes.data() + a, n) != 0) {
                memset(bytes.data() + a, 0, n);
                unreadable.push_back(a - a % ctx->page_size);
            }
            a += n;
        }
    }

    // Reads [have, want) into the image.
    void read_to(uint64_t want)
    {
        const uint32_t have = uint32_t(bytes.size());
        // Without memory for more, what lies beyond cannot be checked.
        try {
            bytes.resize(size_t(want));
        } catch (const std::bad_alloc &) {
            return;
        }
        if (ctx->io_failed ||
            cal_nand_read(ctx, area, have, bytes.data() + have, uint32_t(want) - have) != 0)
            read_pages(have, uint32_t(want));
    }

    // Makes the image cover [0, end) (end at most the area's size).
    void cover(uint64_t end)
    {
        const uint64_t have = bytes.size();
        if (end <= have)
            return;
        const uint64_t page = ctx->page_size, erase = ctx->erase_size;
        uint64_t want = have ? std::min(have * 2, have + erase) : 2 * page;
        want = std::max(want, end);
        want = std::min((want + page - 1) / page * page, uint64_t(size()));
        const uint64_t boundary = (have / erase + 1) * erase;
        if (want > boundary && end <= boundary)
            want = boundary;
        read_to(want);
    }

    // The header at a, behind an erased gap.
    const unsigned char *probe(uint32_t a)
    {
        const uint64_t end = uint64_t(a) + CAL_HEADER_SIZE;
        if (exact_probes && end > bytes.size() && end <= size()) {
            probe_read_at = a;
            read_to(end);
        }
        return at(a, CAL_HEADER_SIZE);
    }

    // A valid header found at a: when a lone read of it found it, the
    // area goes on behind its gaps.
    void found(uint32_t a)
    {
        if (a == probe_read_at)
            exact_probes = false;
    }

    bool readable(uint32_t from, uint64_t length) const
    {
        for (uint32_t p : unreadable)
            if (p < from + length && from < uint64_t(p) + ctx->page_size)
                return false;
        return true;
    }

    // [from, from + length) read into the image and readable.
    const unsigned char *at(uint32_t from, uint64_t length)
    {
        if (uint64_t(from) + length > size())
            return nullptr;
        cover(uint64_t(from) + length);
        if (bytes.size() < uint64_t(from) + length || !readable(from, length))
            return nullptr;
        return bytes.data() + from;
    }
};

}  // namespace

struct cal_area_image {
    std::vector<unsigned char> bytes;
    std::vector<uint32_t> unreadable;
};

namespace {

// The area's image, made when it has none; null without memory for it.
cal_area_image *image_of(cal_area *area)
{
    if (!area->image)
        area->image = new (std::nothrow) cal_area_image;
    return area->image;
}

bool all_erased(const unsigned char *p, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        if (p[i] != 0xff)
            return false;
    return true;
}

// A damaged block at address a, whose bytes end before end: when nothing
// but erased flash follows, it is a write cut short by a power loss. It is
// left out of the lists (the block's earlier version stays the one found),
// and the area counts as full, so that the next write compacts it rather
// than appending behind the damage (which would then no longer be last).
// A block inside a packed run (not at a page boundary) is no single
// write: blocks of the run may follow it in its own page, and they count.
// A block at a page boundary may start a run too: a valid header where
// the run's next block would lie shows that it does.
// Returns whether that is the case.
bool header_checks(cal_context *ctx, cal_area *area, uint32_t address, const unsigned char *bytes,
                   cal_block_header *h);

// Whether nothing but erased (or unreadable) flash follows the block at a
// that ends before end, by the rules above.
bool last_write(image_reader &img, uint32_t a, uint64_t end)
{
    const uint32_t size = img.size();
    const uint32_t page = img.ctx->page_size;
    const uint32_t step = a % page ? 4 : page;
    uint64_t next = (end + step - 1) / step * step;
    const uint64_t packed = (end + 3) / 4 * 4;
    if (step == page && packed < next && packed + CAL_HEADER_SIZE <= size) {
        const unsigned char *bytes = img.at(uint32_t(packed), CAL_HEADER_SIZE);
        cal_block_header h;
        if (bytes && memcmp(bytes, "ConF", 4) == 0 &&
            header_checks(img.ctx, img.area, uint32_t(packed), bytes, &h))
            return false;
    }
    // A page behind it that cannot be read shows no later write either
    // (what it holds costs only itself).
    for (uint64_t p = next; p < size;) {
        const uint64_t to = std::min<uint64_t>(size, (p / page + 1) * page);
        const unsigned char *rest = img.at(uint32_t(p), to - p);
        if (rest ? !all_erased(rest, to - p) : img.readable(uint32_t(p), to - p))
            return false;
        p = to;
    }
    return true;
}

bool torn_last_write(image_reader &img, uint32_t a, uint64_t end)
{
    const uint32_t size = img.size();
    if (!last_write(img, a, end))
        return false;
    cal_error("incomplete block at %s addr 0x%08x ignored", img.area->name, a);
    img.area->empty_start = size;
    // The area's data end at the damage.
    img.area->first_gap = std::min(img.area->first_gap, a);
    return true;
}

// The first page boundary behind a, below end, that holds a valid header
// of a block the area may hold by its scan mode: a single write; or 0.
uint32_t write_behind(image_reader &img, uint32_t a, uint64_t end, int mode)
{
    const uint32_t page = img.ctx->page_size;
    for (uint64_t p = uint64_t(a) + page; p < end && p + CAL_HEADER_SIZE <= img.size();
         p += page) {
        const unsigned char *bytes = img.at(uint32_t(p), CAL_HEADER_SIZE);
        cal_block_header h;
        if (!bytes || memcmp(bytes, "ConF", 4) != 0 ||
            !header_checks(img.ctx, img.area, uint32_t(p), bytes, &h))
            continue;
        const bool user = h.flags & CAL_HDR_FLAG_USER;
        const bool once = h.flags & CAL_HDR_FLAG_WRITE_ONCE;
        if (mode == 2   ? once && !user
            : mode == 1 ? user && !once
                        : !user && !(once && img.ctx->otp))
            return uint32_t(p);
    }
    return 0;
}

// The validity rule of a header's 36 bytes read at address.
int judge_header(cal_context *ctx, cal_area *area, uint32_t address, const unsigned char *bytes,
                 cal_block_header *h)
{
    cal_header_decode(bytes, h);
    if (h->magic == 0xFFFFFFFFu)
        return -2;
    if (h->magic != CAL_MAGIC) {
        cal_error("invalid header magic at addr 0x%08x: %08x", address, h->magic);
        return -1;
    }
    if (h->hdr_version != CAL_HEADER_VERSION) {
        cal_error("invalid header version at addr %08x: %d", address, h->hdr_version);
        return -1;
    }
    uint32_t crc = cal_crc32(bytes, 32);
    if (crc != h->hdr_crc) {
        cal_error("header CRC mismatch at addr %08x: calc %08x vs. %08x", address, crc,
                  h->hdr_crc);
        return -1;
    }
    // In 64 bits: a length near 4 GiB must not wrap round to a small end.
    if (uint64_t(address) + CAL_HEADER_SIZE + h->length > cal_area_size(ctx, area)) {
        cal_error("block at addr %08x runs over device size", address);
        return -1;
    }
    return 0;
}

// Whether the 36 bytes form a valid header, judged without reports.
bool header_checks(cal_context *ctx, cal_area *area, uint32_t address, const unsigned char *bytes,
                   cal_block_header *h)
{
    quiet_reports quiet;
    return judge_header(ctx, area, address, bytes, h) == 0;
}

// A header that fails its checks because of one damaged byte is mended:
// the one value of one byte that makes magic, version, CRC and length
// check. More than one such repair is no repair (the damage is not known).
bool repair_header(cal_context *ctx, cal_area *area, uint32_t address, const unsigned char *bytes,
                   cal_block_header *out)
{
    unsigned char copy[CAL_HEADER_SIZE];
    memcpy(copy, bytes, sizeof copy);
    int found = 0;
    for (unsigned i = 0; i < CAL_HEADER_SIZE && found < 2; i++) {
        const unsigned char was = copy[i];
        for (unsigned v = 0; v < 256 && found < 2; v++) {
            if (v == was)
                continue;
            copy[i] = uint8_t(v);
            cal_block_header h;
            // Cheap tests first: the magic and version bytes.
            if (memcmp(copy, "ConF", 4) == 0 && copy[4] == CAL_HEADER_VERSION &&
                header_checks(ctx, area, address, copy, &h)) {
                *out = h;
                found++;
            }
        }
        copy[i] = was;
    }
    return found == 1;
}

// Where the free space starts behind an unreadable header position at
// address with no valid header behind it: at the first page boundary from
// which the rest of the area reads as erased, when the walk of the area,
// once the page reads again, gets there: the page before it is readable
// and holds data (the walk then goes on from inside it to that boundary),
// or, for an address inside a page, it is the next boundary (the walk
// jumps from there to it). Otherwise the area counts as full. (A page
// whose header position reads erased while later bytes are written is a
// program cut short: the walk may end at it.)
uint32_t erased_behind(image_reader &img, uint32_t address)
{
    const uint32_t size = img.size();
    const uint32_t page = img.ctx->page_size;
    uint32_t from = size;
    while (from > address && from >= page) {
        const unsigned char *p = img.at(from - page, page);
        if (!p || !all_erased(p, page))
            break;
        from -= page;
    }
    if (from >= size || from <= address)
        return size;
    if (address % page != 0 && from == (address / page + 1) * page)
        return from;
    const unsigned char *before = img.at(from - page, page);
    return before && !all_erased(before, CAL_HEADER_SIZE) ? from : size;
}

// The next position behind a damaged header at address where a valid
// header lies (blocks lie at 4-byte steps), or the area's size.
uint32_t next_valid_header(image_reader &img, uint32_t address)
{
    const uint32_t size = img.size();
    for (uint64_t p = uint64_t(address) + 4; p + CAL_HEADER_SIZE <= size; p += 4) {
        const unsigned char *bytes = img.at(uint32_t(p), CAL_HEADER_SIZE);
        if (!bytes)
            continue;
        cal_block_header h;
        if (memcmp(bytes, "ConF", 4) == 0 &&
            header_checks(img.ctx, img.area, uint32_t(p), bytes, &h))
            return uint32_t(p);
    }
    return size;
}

// Checks a block's data in the image; on success the node keeps a copy.
// Damaged or unreadable data leave the node without data.
void check_block_data(image_reader &img, cal_block_node *node)
{
    char name[CAL_NAME_SIZE + 1];
    cal_name_text(node->header.name, name);
    const uint32_t length = node->header.length;
    const unsigned char *p = img.at(node->address + CAL_HEADER_SIZE, length);
    if (!p) {
        node->unreadable = 1;
        cal_error("failed to read data of block '%s' at %s 0x%08x", name, img.area->name,
                  node->address);
        return;
    }
    unsigned char *copy = static_cast<unsigned char *>(malloc(length ? length : 1));
    if (!copy)
        return;  // read again from the flash when needed
    if (length)
        memcpy(copy, p, length);
    uint32_t crc = cal_crc32(copy, length);
    if (crc != node->header.data_crc) {
        cal_error("data CRC mismatch on conf block at addr 0x%08x, name '%s' (calc %08x vs. %08x)",
                  node->address, name, crc, node->header.data_crc);
        // One changed byte (a bit flipped since the write was read back)
        // is mended: it is no write cut short.
        if (!cal_repair_data(copy, length, node->header.data_crc)) {
            free(copy);
            return;
        }
        cal_error("data of block '%s' at %s 0x%08x repaired", name, img.area->name,
                  node->address);
    }
    node->data = copy;
}

// Whether two copies of a block hold the same data: flags, length and
// data CRC alike (a compaction copies a block's data unchanged).
bool same_data(const cal_block_header &a, const cal_block_header &b)
{
    return a.flags == b.flags && a.length == b.length && a.data_crc == b.data_crc;
}

// Whether the block h at a is the copy of the first block that a
// compaction writes behind a run ending inside the first page: at the
// second page, the first block's name, length and data, its version + 1.
bool is_run_seal(cal_context *ctx, cal_area *area, uint32_t a, const cal_block_header &h)
{
    if (a != ctx->page_size || area->first_gap >= ctx->page_size || !area->image ||
        area->image->bytes.size() < CAL_HEADER_SIZE)
        return false;
    cal_block_header first;
    cal_header_decode(area->image->bytes.data(), &first);
    return first.magic == CAL_MAGIC && cal_name_cmp(first.name, h.name) == 0 &&
           same_data(first, h) && h.version == uint8_t(first.version + 1);
}

// Whether a listed block of the area's kind, lying from the address from
// to below the address limit, has data that did not check (or, unless only
// damage counts, could not be read).
bool listed_damage(const cal_context *ctx, int mode, uint32_t limit, bool only_damage = false,
                   uint32_t from = 0)
{
    const cal_block_node *lists[] = {mode == 1 ? ctx->user_list : ctx->config_list,
                                     mode == 0 && !ctx->otp ? ctx->wp_list : nullptr};
    for (const cal_block_node *l : lists)
        for (const cal_block_node *n = l; n; n = n->next)
            if (n->address >= from && n->address < limit && !n->data && !n->shadowed &&
                !(only_damage && n->unreadable))
                return true;
    return false;
}

// Marks every configuration block listed so far (not the write-once
// ones, which are never written again) as shadowed by the unreadable
// header at address: its copy is no longer known to be the newest.
void shadow_listed(cal_context *ctx, uint32_t address)
{
    for (cal_block_node *n = ctx->config_list; n; n = n->next) {
        if (n->shadowed || n->address >= address)
            continue;
        char name[CAL_NAME_SIZE + 1];
        cal_name_text(n->header.name, name);
        cal_error("block '%s' may have a newer copy at 0x%08x, which cannot be read", name,
                  address);
        // (Its data stay at hand: they are the very data of a copy with
        // the same data CRC elsewhere.)
        n->shadowed = 1;
        n->shadowed_by = address;
    }
}

// A block's versions go up by one with each single write: a copy whose
// version lies further on from its previous copy in the area than one
// tells how many of its writes lie between them, unseen; each accounts
// for one unreadable header in between (which then shadows nothing).
void account_hidden(cal_context *ctx, const cal_block_node *node,
                    std::vector<std::pair<uint32_t, bool>> &hidden)
{
    const cal_block_node *old =
        cal_find_listed(ctx, cal_list_for(ctx, node->header.flags), node->header.name);
    if (!old || old->address >= node->address)
        return;
    int unseen = uint8_t(node->header.version - old->header.version - 1);
    if (unseen > 63)  // not newer: no count
        return;
    for (auto &p : hidden)
        if (unseen > 0 && !p.second && p.first > old->address && p.first < node->address) {
            p.second = true;
            unseen--;
        }
}

}  // namespace

// Each list by block name: the node of every name and the node before it,
// and the list's last node, so that a block is found, replaced, taken out
// or appended without a walk of its list.
struct cal_name_index {
    struct entry {
        cal_block_node *node = nullptr;
        cal_block_node *prev = nullptr;
    };
    // A name as the index keys it: its bytes up to the first zero, at
    // most 16, zero-padded (the bytes cal_name_cmp compares).
    struct key {
        char bytes[CAL_NAME_SIZE];
        bool operator==(const key &o) const { return memcmp(bytes, o.bytes, sizeof bytes) == 0; }
    };
    struct key_hash {
        size_t operator()(const key &k) const
        {
            return std::hash<std::string_view>()(std::string_view(k.bytes, sizeof k.bytes));
        }
    };
    struct list {
        std::unordered_map<key, entry, key_hash> nodes;
        cal_block_node *tail = nullptr;
    };
    list lists[3];  // config, user, write-once
};

namespace {

using name_index = cal_name_index;

name_index::key name_key(const char *name)
{
    name_index::key k;
    memset(k.bytes, 0, sizeof k.bytes);
    memcpy(k.bytes, name, strnlen(name, CAL_NAME_SIZE));
    return k;
}

void drop_names(cal_context *ctx)
{
    delete ctx->names;
    ctx->names = nullptr;
}

// The context's index, made from its lists as they stand when it has
// none; null without memory for it, or when a list holds a name twice
// (lists not made by add_block), where the lists are walked instead.
name_index *names_of(cal_context *ctx)
{
    if (ctx->names)
        return ctx->names;
    try {
        std::unique_ptr<name_index> index(new name_index);
        cal_block_node *heads[] = {ctx->config_list, ctx->user_list, ctx->wp_list};
        for (int i = 0; i < 3; i++) {
            cal_block_node *prev = nullptr;
            for (cal_block_node *n = heads[i]; n; prev = n, n = n->next)
                if (!index->lists[i].nodes.emplace(name_key(n->header.name),
                                                   name_index::entry{n, prev})
                         .second)
                    return nullptr;
            index->lists[i].tail = prev;
        }
        ctx->names = index.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return ctx->names;
}

// The index of one of the context's lists, or null (see names_of).
name_index::list *list_index(cal_context *ctx, cal_block_node **list)
{
    name_index *index = names_of(ctx);
    if (!index)
        return nullptr;
    return &index->lists[list == &ctx->user_list ? 1 : list == &ctx->wp_list ? 2 : 0];
}

// Unlinks a node whose predecessor is prev; its entry stays for the caller.
void unlink_indexed(name_index::list *index, cal_block_node **list, cal_block_node *node,
                    cal_block_node *prev)
{
    cal_block_node *next = node->next;
    if (prev)
        prev->next = next;
    else
        *list = next;
    if (next)
        index->nodes.find(name_key(next->header.name))->second.prev = prev;
    else
        index->tail = prev;
    node->next = nullptr;
}

// add_block by a walk of the list, without the index.
void add_block_walking(cal_block_node **list, cal_block_node *node)
{
    if (!*list) {
        *list = node;
        return;
    }
    char head[CAL_NAME_SIZE];
    memcpy(head, (*list)->header.name, CAL_NAME_SIZE);
    for (cal_block_node **p = list; *p;) {
        cal_block_node *old = *p;
        if (cal_name_cmp(old->header.name, node->header.name) != 0) {
            p = &old->next;
            continue;
        }
        if (!cal_version_newer(node->header.version, old->header.version))
            cal_error("Severe inconsistency in block versioning");
        *p = old->next;
        cal_free_node(old);
    }
    if (!*list) {
        *list = node;
    } else if (!(node->header.flags & CAL_HDR_FLAG_USER) &&
               cal_name_cmp(node->header.name, head) == 0) {
        node->next = *list;
        *list = node;
    } else {
        cal_block_node *last = *list;
        while (last->next)
            last = last->next;
        last->next = node;
    }
}

// cal_unlink_node by a walk of the list, without the index.
int unlink_walking(cal_block_node **list, cal_block_node *node)
{
    cal_block_node *prev = nullptr;
    for (cal_block_node **p = list; *p; prev = *p, p = &(*p)->next)
        if (*p == node) {
            cal_debug(2, "Removing block entirely (next=%p, prev=%p)",
                      static_cast<void *>(node->next), static_cast<void *>(prev));
            *p = node->next;
            node->next = nullptr;
            return 1;
        }
    return 0;
}

}  // namespace

extern "C" {

cal_block_node **cal_list_for(cal_context *ctx, uint16_t header_flags)
{
    if (header_flags & CAL_HDR_FLAG_USER)
        return &ctx->user_list;
    if (header_flags & CAL_HDR_FLAG_WRITE_ONCE)
        return &ctx->wp_list;
    return &ctx->config_list;
}

void cal_free_node(cal_block_node *node)
{
    if (!node)
        return;
    free(node->data);
    free(node);
}

int read_block_header(cal_context *ctx, cal_area *area, uint32_t address, cal_block_header *h)
{
    cal_debug(2, "reading %s block header at 0x%08x", area->name, address);
    unsigned char bytes[CAL_HEADER_SIZE];
    if (cal_nand_read(ctx, area, address, bytes, sizeof bytes) != 0) {
        cal_error("failed to read %d bytes at %s 0x%08x", CAL_HEADER_SIZE, area->name, address);
        area->read_failed = 1;
        return -1;
    }
    return judge_header(ctx, area, address, bytes, h);
}

void add_block(cal_context *ctx, cal_block_node *node)
{
    node->next = nullptr;
    cal_block_node **list = cal_list_for(ctx, node->header.flags);
    name_index::list *index = list_index(ctx, list);
    name_index::entry *slot = nullptr;
    if (index) {
        try {
            slot = &index->nodes[name_key(node->header.name)];
        } catch (const std::bad_alloc &) {
            drop_names(ctx);
            index = nullptr;
        }
    }
    if (!index) {
        add_block_walking(list, node);
        return;
    }
    char head[CAL_NAME_SIZE];
    const bool had_head = *list != nullptr;
    if (had_head)
        memcpy(head, (*list)->header.name, CAL_NAME_SIZE);
    if (cal_block_node *old = slot->node) {
        if (!cal_version_newer(node->header.version, old->header.version))
            cal_error("Severe inconsistency in block versioning");
        unlink_indexed(index, list, old, slot->prev);
        cal_free_node(old);
    }
    if (!*list) {
        *list = node;
        index->tail = node;
        *slot = {node, nullptr};
    } else if (had_head && !(node->header.flags & CAL_HDR_FLAG_USER) &&
               cal_name_cmp(node->header.name, head) == 0) {
        index->nodes.find(name_key((*list)->header.name))->second.prev = node;
        node->next = *list;
        *list = node;
        *slot = {node, nullptr};
    } else {
        index->tail->next = node;
        *slot = {node, index->tail};
        index->tail = node;
    }
}

cal_block_node *cal_find_listed(cal_context *ctx, cal_block_node **list, const char *name)
{
    name_index::list *index = list_index(ctx, list);
    if (!index)
        return find_block_in_list(*list, name);
    auto it = index->nodes.find(name_key(name));
    return it == index->nodes.end() ? nullptr : it->second.node;
}

int cal_unlink_node(cal_context *ctx, cal_block_node *node)
{
    cal_block_node **list = cal_list_for(ctx, node->header.flags);
    name_index::list *index = list_index(ctx, list);
    if (!index)
        return unlink_walking(list, node);
    auto it = index->nodes.find(name_key(node->header.name));
    if (it == index->nodes.end() || it->second.node != node)
        return 0;
    cal_debug(2, "Removing block entirely (next=%p, prev=%p)", static_cast<void *>(node->next),
              static_cast<void *>(it->second.prev));
    unlink_indexed(index, list, node, it->second.prev);
    index->nodes.erase(it);
    return 1;
}

void free_block_lists(cal_context *ctx)
{
    drop_names(ctx);
    free_list(&ctx->config_list);
    free_list(&ctx->user_list);
    free_list(&ctx->wp_list);
}

int scan_block_headers(cal_context *ctx, cal_area *area, int mode)
{
    const uint32_t size = cal_area_size(ctx, area);
    const uint32_t page = ctx->page_size;
    cal_area_image *image = image_of(area);
    if (!image) {
        cal_error("scan_block_headers: malloc");
        return -1;
    }
    image_reader img{ctx, area, image->bytes, image->unreadable};
    uint32_t a = 0;
    area->first_page_damaged = 0;
    area->damaged_headers = 0;
    area->appended_behind = 0;
    area->run_sealed = 0;
    bool jumped = false;
    bool full = false;
    // The last block of the first page whose data checked: damage before
    // it is no program of that page cut short (which leaves every byte
    // behind the cut unwritten, or every byte before it), but damage alone.
    uint32_t sound_in_first_page = 0;
    // Single writes whose headers could not be read, and whether a later
    // copy of some block, its version one further on than the gap behind
    // its earlier copy explains, shows which block one of them holds.
    std::vector<std::pair<uint32_t, bool>> hidden;
    // Blocks of the run from address 0, before the first erased gap.
    int run_blocks = 0;
    area->first_gap = size;
    for (;;) {
        cal_block_header h;
        cal_debug(2, "reading %s block header at 0x%08x", area->name, a);
        const unsigned char *bytes = jumped ? img.probe(a) : img.at(a, CAL_HEADER_SIZE);
        int r = -1;
        if (!bytes)
            cal_error("failed to read %d bytes at %s 0x%08x", CAL_HEADER_SIZE, area->name, a);
        else
            r = judge_header(ctx, area, a, bytes, &h);
        if (r == -1 && bytes && repair_header(ctx, area, a, bytes, &h)) {
            cal_error("header at %s addr 0x%08x repaired", area->name, a);
            r = 0;
        }
        // The user area is compacted in place: a cut in its first page
        // leaves the rest of the run written behind it, and the second
        // page may start with the tail of a block whose header lay in the
        // cut page. Bytes of 0xFF there are no end of the data while the
        // rest of that page is written: the walk goes on as behind damage.
        if (r == -2 && mode == 1 && jumped && a == page && area->first_gap < page &&
            uint64_t(a) + page <= size) {
            const unsigned char *rest = img.at(a, page);
            if (rest && !all_erased(rest, page))
                r = -1;
        }
        if (r == -2) {
            if (area->first_gap == size)
                area->first_gap = a;
            if (a % page == 0)
                break;
            a = cal_round_up(a, page);
            jumped = true;
            if (uint64_t(a) + CAL_HEADER_SIZE <= size)
                continue;
            break;
        }
        // Behind the packed run (past an erased gap) every block is a single
        // write filling whole pages: a position inside a page there is the
        // padding of the block before it, also when the page cannot be read.
        if (!bytes && a % page != 0 && area->first_gap < a) {
            a = cal_round_up(a, page);
            jumped = true;
            if (uint64_t(a) + CAL_HEADER_SIZE <= size)
                continue;
            break;
        }
        if (r != 0) {
            // One damaged or unreadable header costs the block it heads,
            // not what the walk found before it nor the blocks behind it:
            // the walk resumes at the next valid header. The area's data
            // count as ending at the damage for the checks of a half's
            // first page.
            const uint32_t next = next_valid_header(img, a);
            // Damage with nothing but erased flash behind its page is a
            // write cut short (the walk ends there; damage in the first
            // page still counts). A valid header inside that page shows
            // the damage to be within a packed run instead: the tail of a
            // block whose header lay in a page cut short, its run going on.
            if (bytes && (mode == 2 || next >= size) && torn_last_write(img, a, uint64_t(a) + 1)) {
                a = size;
                break;
            }
            // The write-once area cannot be erased: it takes no write
            // behind damage, so its scan fails there as before.
            if (mode == 2)
                return -1;
            // A single write whose header cannot be read may be a newer
            // copy of any block listed so far (shadowed once the walk is
            // done, unless a later copy's version accounts for it). Not
            // in a half's page right behind a run of several blocks (a
            // compaction's; a single write puts one block at address 0):
            // that holds the run's seal, a copy of its first block's data.
            // (The user area is compacted in place, with no other half
            // to keep the hidden copy: its blocks are not shadowed, as a
            // compaction would have to drop them for good.)
            if (mode == 0 && !bytes && a % page == 0 && area->first_gap < a &&
                !(run_blocks > 1 && a == cal_round_up(area->first_gap, page)))
                hidden.push_back({a, false});
            // A header that reaches into a page that cannot be read, its
            // bytes in its own page written, is no end of the data there.
            const uint32_t in_page = std::min<uint32_t>(
                CAL_HEADER_SIZE, cal_round_up(a + 1, page) - a);
            const unsigned char *head = bytes ? nullptr : img.at(a, in_page);
            if (!head || all_erased(head, in_page))
                area->first_gap = std::min(area->first_gap, a);
            area->damaged_headers = 1;
            if (next >= size) {
                cal_error("no valid header behind %s addr 0x%08x", area->name, a);
                // A header position that could not be read is no damage:
                // the data end there when all behind its page is erased,
                // and the free space starts behind the unreadable pages.
                a = bytes ? size : erased_behind(img, a);
                break;
            }
            jumped = false;
            cal_error("%s walk resumes at 0x%08x", area->name, next);
            a = next;
            continue;
        }
        // A block written behind the end of a packed run shows that the
        // run was complete when it was written.
        if (jumped) {
            // At the second page behind a gap in the first, a block that is
            // not the run's copy may be the run's own, written before the
            // first page, with the gap a cut of that page at a block
            // boundary: no proof that the run was complete. Unless the run
            // already holds a block of its name (a run holds each block
            // once): then it is a later write, appended behind the run.
            if (is_run_seal(ctx, area, a, h))
                area->run_sealed = 1;
            else if (!(a == page && area->first_gap < page) ||
                     cal_find_listed(ctx, cal_list_for(ctx, h.flags), h.name))
                area->appended_behind = 1;
            img.found(a);
        }
        jumped = false;
        char name[CAL_NAME_SIZE + 1];
        cal_name_text(h.name, name);
        cal_debug(1, "found block '%s' at %s vaddr %08x (ver %d, len %d)", name, area->name, a,
                  h.version, int(h.length));
        const bool user = h.flags & CAL_HDR_FLAG_USER;
        const bool once = h.flags & CAL_HDR_FLAG_WRITE_ONCE;
        if (mode == 1 && !user) {
            cal_error("non-user block '%s' found in user area", name);
            return -1;
        }
        if (mode == 1 && once) {
            cal_error("write-once block '%s' found in user area", name);
            return -1;
        }
        if (mode == 2 && !once) {
            cal_error("non-write-once block '%s' found in WP area", name);
            return -1;
        }
        if (mode == 0 && user) {
            cal_error("user block '%s' found in non-user area", name);
            return -1;
        }
        if (mode == 0 && once && ctx->otp) {
            cal_error("write-once block '%s' found in non-WP area", name);
            return -1;
        }
        cal_block_node *node = static_cast<cal_block_node *>(calloc(1, sizeof *node));
        if (!node) {
            cal_error("scan_block_headers: malloc");
            return -1;
        }
        node->address = a;
        node->header = h;
        // The data are checked now, so that a block whose writing was cut
        // short never hides the block's earlier version. A damaged block
        // with more behind it is listed all the same: reading it fails.
        // Data that could not be read are no sign of a torn write: the
        // block is listed, and reads it once its page reads again. When it
        // may be the last write, cut short, nothing is appended behind it
        // (which would make it no longer last): the area counts as full.
        check_block_data(img, node);
        if (node->data && a < page)
            sound_in_first_page = a;
        const uint64_t end = uint64_t(a) + CAL_HEADER_SIZE + h.length;
        // A write cut short whose header could not be read when the next
        // write came was taken to end where its written pages end: the
        // next write lies inside its room, at a page boundary.
        if (!node->data && !node->unreadable && a % page == 0) {
            const uint32_t behind = write_behind(img, a, end, mode);
            if (behind) {
                cal_error("incomplete block at %s addr 0x%08x ignored", area->name, a);
                cal_free_node(node);
                a = behind;
                continue;
            }
        }
        if (!node->data && img.at(a + CAL_HEADER_SIZE, h.length) &&
            torn_last_write(img, a, end)) {
            cal_free_node(node);
            a = size;
            break;
        }
        if (node->unreadable && last_write(img, a, end))
            full = true;
        if (area->first_gap == size)
            run_blocks++;
        if (!hidden.empty())
            account_hidden(ctx, node, hidden);
        add_block(ctx, node);
        uint64_t next = uint64_t(a) + cal_round_up(CAL_HEADER_SIZE + h.length, 4);
        // A block of no data fits in the last 36 bytes of the area.
        if (next + CAL_HEADER_SIZE > size) {
            a = uint32_t(next < size ? next : size);
            break;
        }
        a = uint32_t(next);
    }
    for (const auto &p : hidden)
        if (!p.second)
            shadow_listed(ctx, p.first);
    // Damage in a copy that a later copy superseded does not count. The
    // first page is the one a compaction writes last. A listed block whose
    // data could not be read was read in the first page (its header is
    // there): what could not be read lies in a later page. Damage before a
    // sound block of the first page costs the damaged block only.
    if (mode == 0)
        area->first_page_damaged = listed_damage(ctx, mode, page, true, sound_in_first_page);
    cal_debug(1, "%s empty area starts at 0x%08x", area->name, a);
    area->empty_start = a >= size || full ? size : cal_round_up(a, page);
    // The user area has no spare: with a damaged block listed it counts as
    // full, so that the next write rewrites it from what is still readable.
    // A block that could not be read is no damage: the area stays open to
    // appends (a compaction would fail, keeping the block).
    if (mode == 1 && listed_damage(ctx, mode, size, true))
        area->empty_start = size;
    return 0;
}

int cal_area_erased(cal_context *ctx, cal_area *area, uint32_t from, uint32_t length)
{
    if (length == 0)
        return 1;
    if (area->image && uint64_t(from) + length <= area->image->bytes.size()) {
        image_reader img{ctx, area, area->image->bytes, area->image->unreadable};
        const unsigned char *p = img.at(from, length);
        if (p)
            return all_erased(p, length);
    }
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[length]);
    if (!buf || cal_nand_read(ctx, area, from, buf.get(), length) != 0)
        return -1;
    return all_erased(buf.get(), length);
}

void cal_area_forget(cal_area *area)
{
    delete area->image;
    area->image = nullptr;
}

int cal_area_met_unreadable(const cal_area *area)
{
    return area->image && !area->image->unreadable.empty();
}

}  // extern "C"

namespace {

// Scans the other half quietly into a context of its own, probe, whose
// lists then hold that half's blocks (the caller frees them); what was
// read of the half stays with ctx for a later scan. The scan's result.
int scan_other_half(cal_context *ctx, int other, cal_context &probe)
{
    probe = *ctx;
    probe.config_list = probe.user_list = probe.wp_list = nullptr;
    probe.names = nullptr;
    int r;
    {
        quiet_reports quiet;
        r = scan_block_headers(&probe, &probe.config[other], 0);
    }
    ctx->config[other].image = probe.config[other].image;
    return r;
}

// Frees the lists of a scan of the other half (scan_other_half) and
// carries into the context what it met: a header it could not read, an
// I/O failure.
void release_probe(cal_context *ctx, int other, cal_context &probe)
{
    free_block_lists(&probe);
    ctx->config[other].read_failed |= probe.config[other].read_failed;
    ctx->io_failed |= probe.io_failed;
}

// Whether the walk of the half behind its first header lists a block.
// (Only a look: a page it could not read does not mark the half unreadable,
// as release_probe would, for the half may be taken as the only one.)
bool rest_holds_blocks(cal_context *ctx, int half)
{
    cal_context probe;
    const bool holds =
        scan_other_half(ctx, half, probe) == 0 && (probe.config_list || probe.wp_list);
    free_block_lists(&probe);
    ctx->io_failed |= probe.io_failed;
    return holds;
}

// Whether the area's walk met a header it could not read (and resumed
// behind it): a block may lie there that the walk did not list.
bool met_unreadable_header(const cal_area &area)
{
    return area.damaged_headers && cal_area_met_unreadable(&area);
}

// The room the blocks of the probe's lists that are missing from the
// context's take (each header and its data, at 4-byte steps): 0 when none
// is missing.
uint64_t lacked_bytes(cal_context *ctx, cal_context *probe)
{
    uint64_t lacked = 0;
    const std::pair<cal_block_node *, cal_block_node **> lists[] = {
        {probe->config_list, &ctx->config_list}, {probe->wp_list, &ctx->wp_list}};
    for (const auto &l : lists)
        for (const cal_block_node *n = l.first; n; n = n->next)
            if (!cal_find_listed(ctx, l.second, n->header.name))
                lacked += cal_round_up(CAL_HEADER_SIZE + n->header.length, 4);
    return lacked;
}

// Whether a block of the probe's lists is missing from the context's.
bool lacks_block_of(cal_context *ctx, cal_context *probe) { return lacked_bytes(ctx, probe) != 0; }

// Whether every block of the other half is also in the current half's
// lists. Blocks are never deleted and a compaction takes every block, so a
// newer half that lacks one was cut short while it was written.
bool holds_every_block_of(cal_context *ctx, int other)
{
    cal_context probe;
    int r = scan_other_half(ctx, other, probe);
    bool ok = r != 0 || !lacks_block_of(ctx, &probe);
    // A header of the other half that could not be read may head a block
    // the current half lacks: that check cannot be made, so it fails.
    if (met_unreadable_header(probe.config[other]))
        ok = false;
    release_probe(ctx, other, probe);
    return ok;
}

// Whether the current half lists a block of a name the other half holds
// no block of, written behind its run: at a page boundary, behind bytes
// that are erased or cannot be read (a single write made since its
// compaction; the write that started a compaction lies inside its run).
bool holds_block_the_other_lacks(cal_context *ctx, int other)
{
    cal_area *cur = &ctx->config[ctx->current];
    cal_context probe;
    const int r = scan_other_half(ctx, other, probe);
    bool found = false;
    const std::pair<cal_block_node *, cal_block_node **> lists[] = {
        {ctx->config_list, &probe.config_list}, {ctx->wp_list, &probe.wp_list}};
    for (const auto &l : lists)
        for (const cal_block_node *n = r == 0 ? l.first : nullptr; n && !found; n = n->next)
            found = !n->other_half && !cal_find_listed(&probe, l.second, n->header.name) &&
                    n->address % ctx->page_size == 0 && n->address >= 4 &&
                    cal_area_erased(ctx, cur, n->address - 4, 4) != 0;
    release_probe(ctx, other, probe);
    return found;
}

// Whether the block at the current half's second page, behind a run that
// ends inside its first page and that nothing proves complete, is no copy
// of the other half's block of its name. A compaction fills the pages
// behind its first one with copies of the other half's latest blocks and
// the block written last; a run cut short in its first page then lacks
// blocks the other half holds, which are read there. A block that is no
// such copy is either that last write or a write appended behind the run
// since (which a set-up took complete while the other half's lacking
// block could not be told from a write cut short): either way the half is
// kept and the blocks it lacks are read in the other half, whose copies
// are the latest.
bool no_copy_at_second_page(cal_context *ctx, int other)
{
    const uint32_t page = ctx->page_size;
    const cal_block_node *second = nullptr;
    const cal_block_node *lists[] = {ctx->config_list, ctx->otp ? nullptr : ctx->wp_list};
    for (const cal_block_node *l : lists)
        for (const cal_block_node *n = l; n; n = n->next)
            if (!n->other_half && n->address == page)
                second = n;
    if (!second)
        return false;
    cal_context probe;
    bool differs = false;
    if (scan_other_half(ctx, other, probe) == 0) {
        const cal_block_node *copy = cal_find_listed(
            &probe, cal_list_for(&probe, second->header.flags), second->header.name);
        differs = !copy || !same_data(copy->header, second->header);
    }
    release_probe(ctx, other, probe);
    return differs && !ctx->io_failed;
}

// Where the other half (scanned into probe) may hold a later copy of a
// block than copy (its latest listed one, or null) that its walk could not
// read: the first page that cannot be read behind copy's header, when the
// walk met a header it could not read. UINT32_MAX when there is none.
uint32_t hidden_copy_page(const cal_context *probe, int other, const cal_block_node *copy)
{
    const cal_area &half = probe->config[other];
    if (!half.damaged_headers || !half.image)
        return UINT32_MAX;
    const uint64_t from = copy ? uint64_t(copy->address) + CAL_HEADER_SIZE : 0;
    uint32_t first = UINT32_MAX;
    for (uint32_t p : half.image->unreadable)
        if (uint64_t(p) + probe->page_size > from)
            first = std::min(first, p);
    return first;
}

// The blocks of the half's run, the blocks a compaction packed from its
// address 0: up to the first position that holds no valid header, or a
// block of a name the run holds already (a compaction writes each block
// once: that is a write appended right behind a run that ends at a page
// end, with no erased gap to show it). With
// tail, the part of the run behind a first page that cannot be read: from
// the first valid header behind address 0 when it lies inside a page (a
// single write starts at a page boundary).
std::vector<cal_block_header> run_of(cal_context *ctx, cal_area *half, bool tail = false)
{
    std::vector<cal_block_header> run;
    // The names the run holds, of configuration and of write-once blocks.
    std::unordered_set<name_index::key, name_index::key_hash> names[2];
    cal_area_image *image = image_of(half);
    if (!image)
        return run;
    image_reader img{ctx, half, image->bytes, image->unreadable};
    uint64_t from = 0;
    if (tail) {
        quiet_reports quiet;
        from = next_valid_header(img, 0);
        if (from % ctx->page_size == 0)
            return run;
    }
    for (uint64_t a = from; a + CAL_HEADER_SIZE <= img.size();) {
        const unsigned char *bytes = img.at(uint32_t(a), CAL_HEADER_SIZE);
        cal_block_header h;
        if (!bytes || !header_checks(ctx, half, uint32_t(a), bytes, &h) ||
            !names[h.flags & CAL_HDR_FLAG_WRITE_ONCE ? 1 : 0].insert(name_key(h.name)).second)
            break;
        run.push_back(h);
        a += cal_round_up(CAL_HEADER_SIZE + h.length, 4);
    }
    return run;
}

// Where the half's run (run_of) stopped at a header that could not be
// read, or was damaged, and where the walk resumed behind it: the unread
// span [first, second), in which blocks of the run may lie. {0, 0} when
// the run did not stop so, or when what it stopped at may go on further
// (no valid header behind it, or a page behind the resumed one that
// cannot be read either).
std::pair<uint32_t, uint32_t> unread_span_of_run(cal_context *ctx, cal_area *half,
                                                 const std::vector<cal_block_header> &run)
{
    cal_area_image *image = image_of(half);
    if (!image)
        return {0, 0};
    image_reader img{ctx, half, image->bytes, image->unreadable};
    uint64_t stop = 0;
    for (const cal_block_header &h : run)
        stop += cal_round_up(CAL_HEADER_SIZE + h.length, 4);
    if (stop + CAL_HEADER_SIZE > img.size())
        return {0, 0};
    // (An erased header position is the run's end.)
    const unsigned char *head = img.at(uint32_t(stop), CAL_HEADER_SIZE);
    if (head && all_erased(head, 4))
        return {0, 0};
    uint32_t resumed;
    {
        quiet_reports quiet;
        resumed = next_valid_header(img, uint32_t(stop));
    }
    if (resumed >= img.size())
        return {0, 0};
    for (uint32_t p : image->unreadable)
        if (uint64_t(p) + ctx->page_size > resumed)
            return {0, 0};
    return {uint32_t(stop), resumed};
}

// Whether the blocks the current half lacks of the other half fill the
// whole span its run could not be read in (unread_span_of_run): then the
// damaged header that span starts with heads one of them, which the half
// lacks through that damage (as a compaction cut in its first page leaves
// it), not one hidden where a page cannot be read. False when there is no
// such span.
bool lacked_blocks_fill_the_span(cal_context *ctx, int other)
{
    cal_area *cur = &ctx->config[ctx->current];
    const std::vector<cal_block_header> run = run_of(ctx, cur);
    const std::pair<uint32_t, uint32_t> span = unread_span_of_run(ctx, cur, run);
    if (!span.second)
        return false;
    cal_context probe;
    const int r = scan_other_half(ctx, other, probe);
    const bool fill = r == 0 && lacked_bytes(ctx, &probe) >= span.second - span.first;
    release_probe(ctx, other, probe);
    return fill;
}

// Whether the other half (its blocks, or its readable rest, scanned into
// probe) holds data written after the current half's run was compacted
// from it. That run holds the latest data of every block the other half
// held, but for the write that did not fit into it, which the compaction
// took in place of its old copy: the run's last configuration or
// write-once block (a rewritten block moves to the end of its list) or its
// head. So a block whose latest readable copy there differs from its copy
// in the current half's run, unless it may be that write, was written to
// the other half later. (A block written back to the value it has in that
// run cannot be told apart.)
bool written_after_run(cal_context *ctx, cal_context *probe, int other)
{
    const std::vector<cal_block_header> run = run_of(ctx, &ctx->config[ctx->current]);
    size_t last_config = run.size(), last_once = run.size();
    for (size_t i = 0; i < run.size(); i++)
        (run[i].flags & CAL_HDR_FLAG_WRITE_ONCE ? last_once : last_config) = i;
    const cal_area &half = probe->config[other];
    const uint32_t size = cal_area_size(ctx, &half);
    // Where the current half's walk met a header it could not read, the
    // run may go on behind it: a block not found in the part read may be
    // the run's.
    cal_area *cur = &ctx->config[ctx->current];
    const bool run_unread = met_unreadable_header(*cur);
    // Where the run stopped at a header it could not read or that was
    // damaged, and the walk resumed behind it: the blocks missing from the
    // part read must fit into the span between, all but the write that did
    // not fit (whose length in the run is not known) with the length of
    // their copy here.
    const std::pair<uint32_t, uint32_t> span =
        run_unread || cur->damaged_headers ? unread_span_of_run(ctx, cur, run)
                                           : std::pair<uint32_t, uint32_t>{0, 0};
    uint64_t missing_bytes = 0, largest_missing = 0;
    bool took_the_write = false;
    const cal_block_node *lists[] = {probe->config_list, ctx->otp ? nullptr : probe->wp_list};
    for (const cal_block_node *l : lists)
        for (const cal_block_node *n = l; n; n = n->next) {
            if (!n->data)
                continue;
            size_t i = 0;
            while (i < run.size() && !(cal_name_cmp(run[i].name, n->header.name) == 0 &&
                                       run[i].flags == n->header.flags))
                i++;
            if (i == run.size() && (run_unread || span.second)) {
                // (A block the walk found behind the span lies not in it.)
                const cal_block_node *mine =
                    cal_find_listed(ctx, cal_list_for(ctx, n->header.flags), n->header.name);
                if (span.second && !(mine && !mine->other_half && mine->address >= span.second)) {
                    const uint64_t bytes = cal_round_up(CAL_HEADER_SIZE + n->header.length, 4);
                    missing_bytes += bytes;
                    largest_missing = std::max(largest_missing, bytes);
                }
                continue;
            }
            if (i == run.size())
                return true;
            if (same_data(run[i], n->header))
                continue;
            // A later copy, the run's, may head a block where the walk met
            // a header it could not read.
            if (hidden_copy_page(probe, other, n) != UINT32_MAX)
                continue;
            // (A write compacts where it does not fit, or where the space
            // it would take is not erased: the rest of a write cut short.)
            const uint64_t room = cal_round_up(CAL_HEADER_SIZE + run[i].length, ctx->page_size);
            const bool did_not_fit =
                uint64_t(half.empty_start) + room > size ||
                cal_area_erased(probe, &probe->config[other], half.empty_start,
                                uint32_t(room)) != 1;
            if (!((i == 0 || i == last_config || i == last_once) && did_not_fit))
                return true;
            took_the_write = true;
        }
    // More than fits into the span: a block missing from the run is no
    // block of it, but written here since.
    if (span.second) {
        const uint64_t unknown = took_the_write || largest_missing == 0
                                     ? 0
                                     : largest_missing - CAL_HEADER_SIZE;
        if (missing_bytes - unknown > span.second - span.first)
            return true;
    }
    return false;
}

// Whether the other half holds data written after the current half's run
// was compacted from it (written_after_run). Asked when the current half's
// first page held damage that the other half's copies of the same data
// explain: such a half may still be a compaction cut short in that page,
// which set-ups that could not read the other half's first page (where
// those copies lay) took for one, writing to the other half since. Those
// writes are the newest.
bool written_since(cal_context *ctx, int other)
{
    cal_context probe;
    const bool written = scan_other_half(ctx, other, probe) == 0 &&
                         written_after_run(ctx, &probe, other);
    release_probe(ctx, other, probe);
    return written;
}

// Whether the half whose first page cannot be read (its readable rest
// scanned into probe) is the newer one, beside the current half whose
// first header is first.
//
// A compaction copies every block of its source's lists into the other
// half, packed from address 0; its first block is the lists' head, named
// like the source's first block (H), with the version of the source's
// latest H + 1, and every single write goes behind that run. So a copy of
// H in the unread half newer than the current half's latest H shows the
// unread half newer, and one older than the current half's first block
// shows it older. Otherwise the data decide (written_after_run; a block
// written back to the value it has in the current half's run leaves the
// unread half taken as the older).
bool unread_half_is_newer(cal_context *ctx, cal_context *probe, int unread,
                          const cal_block_header &first)
{
    const cal_block_node *latest = cal_find_listed(ctx, cal_list_for(ctx, first.flags), first.name);
    const uint8_t latest_h = latest ? latest->header.version : first.version;
    if (const cal_block_node *h =
            cal_find_listed(probe, cal_list_for(probe, first.flags), first.name)) {
        if (cal_version_newer(h->header.version, latest_h))
            return true;
        if (cal_version_newer(first.version, h->header.version))
            return false;
    }
    // A newer unread half was compacted from the current one, whose
    // write-once blocks (on a flash without OTP region) end the run: a run
    // that can be read in part and ends otherwise was compacted from an
    // older state, or cut short before its first page was written.
    if (!ctx->otp && ctx->wp_list) {
        const std::vector<cal_block_header> tail = run_of(ctx, &ctx->config[unread], true);
        if (!tail.empty() && !(tail.back().flags & CAL_HDR_FLAG_WRITE_ONCE))
            return false;
    }
    return written_after_run(ctx, probe, unread);
}

// The area's first four bytes, its first header's magic, read quietly and
// without marking the area unreadable: false when they cannot be read.
bool read_first_magic(cal_context *ctx, cal_area *area, unsigned char magic[4])
{
    quiet_reports quiet;
    return !ctx->io_failed && cal_nand_read(ctx, area, 0, magic, 4) == 0;
}

// Whether the area's first header position reads as a cleared header (its
// magic zeros), as a compaction into the half leaves it before the erase.
bool first_header_cleared(cal_context *ctx, cal_area *area)
{
    unsigned char magic[4];
    return read_first_magic(ctx, area, magic) && memcmp(magic, "\0\0\0\0", 4) == 0;
}

// Whether the area's first header position reads as written (not erased)
// and not cleared: a header whose damage cost what it held, nothing a
// compaction left on purpose.
bool first_header_damaged(cal_context *ctx, cal_area *area)
{
    unsigned char magic[4];
    return read_first_magic(ctx, area, magic) && !all_erased(magic, 4) &&
           memcmp(magic, "\0\0\0\0", 4) != 0;
}

// Makes the unread half current: its readable blocks, and for every block
// it lacks there the other half's latest copy, which holds the data the
// unread first page holds.
void take_unread_half(cal_context *ctx, cal_context *probe, int unread,
                      const cal_block_header &first)
{
    const cal_block_node *latest = cal_find_listed(ctx, cal_list_for(ctx, first.flags), first.name);
    cal_area *half = &ctx->config[unread];
    // Its first block is the other half's latest H + 1, or + 2 when the
    // write that did not fit was one of H (its new version + 1): the next
    // compaction's first block goes past both.
    half->first_known = 1;
    half->first_version = uint8_t((latest ? latest->header.version : first.version) + 2);
    // Once compacted into the other half it is erased: while its page
    // cannot be read, what it holds would be weighed again.
    half->first_unread = 1;
    cal_block_node *lists[] = {ctx->config_list, ctx->otp ? nullptr : ctx->wp_list};
    for (cal_block_node *l : lists)
        for (cal_block_node *n = l; n; n = n->next)
            n->other_half = 1;
    cal_block_node **from[] = {&probe->config_list, &probe->wp_list};
    for (cal_block_node **list : from) {
        cal_block_node *n = *list;
        *list = nullptr;
        while (n) {
            cal_block_node *next = n->next;
            cal_block_node *there = cal_find_listed(ctx, cal_list_for(ctx, n->header.flags),
                                                    n->header.name);
            if (there) {
                // In place: the list keeps its order and its head.
                free(there->data);
                there->address = n->address;
                there->header = n->header;
                there->data = n->data;
                there->unreadable = n->unreadable;
                there->shadowed = n->shadowed;
                there->shadowed_by = n->shadowed_by;
                there->other_half = 0;
                n->data = nullptr;
                cal_free_node(n);
            } else {
                add_block(ctx, n);
            }
            n = next;
        }
    }
    ctx->current = unread;
    half->valid = 1;
    half->borrows = 1;
    half->empty_start = probe->config[unread].empty_start;
}

// The current half's walk met a header it could not read, or it was kept
// with damage in its first page (or data there that could not be read): a
// block it lacks may lie there (the other half holds an older copy), or,
// when the half is a compaction cut in its first page whose damage was
// unseen behind an unreadable page (and a write then appended to it), only
// in the other half (written there since). Or (lacking) it was kept
// lacking blocks of the other half (no_copy_at_second_page). Such a block
// is read from the other half.
void lend_from_other_half(cal_context *ctx, int other, bool lacking)
{
    cal_area *cur = &ctx->config[ctx->current];
    // (A block of the first page whose data could not be read may be one
    // torn there. A header the walk could neither read nor repair, or
    // could not read at all, heads a block the half has lost or cannot
    // see: the other half may hold its copy.)
    if (!(lacking || cur->damaged_headers || listed_damage(ctx, 0, ctx->page_size)) ||
        ctx->io_failed)
        return;
    cal_context probe;
    int r = scan_other_half(ctx, other, probe);
    ctx->io_failed |= probe.io_failed;
    const std::pair<cal_block_node *, cal_block_node **> lists[] = {
        {probe.config_list, &ctx->config_list},
        {ctx->otp ? nullptr : probe.wp_list, &ctx->wp_list}};
    bool lent = false;
    for (const auto &l : lists)
        for (cal_block_node *n = r == 0 ? l.first : nullptr; n; n = n->next) {
            if (cal_find_listed(ctx, l.second, n->header.name))
                continue;
            cal_block_node *copy = static_cast<cal_block_node *>(calloc(1, sizeof *copy));
            if (!copy)
                break;
            *copy = *n;
            n->data = nullptr;
            copy->next = nullptr;
            copy->other_half = 1;
            add_block(ctx, copy);
            lent = true;
        }
    free_block_lists(&probe);
    if (lent) {
        cal_error("%s lacks blocks of %s; reading them there", cur->name,
                  ctx->config[other].name);
        cur->borrows = 1;
    }
}

// Whether the area, whose walk ended at the page boundary end, holds data
// in a page behind the one at end: an area never holds data behind an
// erased page (a program cut short at end leaves only that page written),
// so these are the remains of an erase cut short with the end of an erase
// block erased first, its start left with older blocks. (Asked only of an
// area whose first page cannot be read, which hides the first header that
// a compaction clears before it erases.)
bool erase_cut_behind(cal_context *ctx, cal_area *area, uint32_t end)
{
    const uint32_t size = cal_area_size(ctx, area);
    if (end >= size || uint64_t(end) + ctx->page_size >= size)
        return false;
    return cal_area_erased(ctx, area, end + ctx->page_size, size - end - ctx->page_size) == 0;
}

// The first version of a half whose first page cannot be read, told by
// the seal behind its run (a copy of its first block, that version + 1, in
// the page behind the run; see compress_config_area). The block found
// there must be named like the other half's first block (first), as the
// first blocks of both halves are: then it is the seal, or the first
// rewrite of that block since the run (a run without seal, as the plain
// rules write it), which holds the same version. -1 when there is no such
// block.
int first_version_from_seal(cal_context *ctx, int half_index, const cal_block_header &first)
{
    cal_area *half = &ctx->config[half_index];
    cal_area_image *image = image_of(half);
    if (!image)
        return -1;
    image_reader img{ctx, half, image->bytes, image->unreadable};
    const uint32_t page = ctx->page_size;
    quiet_reports quiet;
    const uint32_t from = next_valid_header(img, 0);
    if (from >= img.size())
        return -1;
    // The readable rest of the run, when it goes on behind the first page
    // (a run whose first page holds all of it is sealed at the next page).
    const std::vector<cal_block_header> tail = run_of(ctx, half, true);
    uint64_t end = from;
    for (const cal_block_header &h : tail)
        end += cal_round_up(CAL_HEADER_SIZE + h.length, 4);
    // (A run that the first page holds all of is sealed in the second.)
    if (tail.empty() && from != page)
        return -1;
    const uint64_t at = tail.empty() ? from : (end + page - 1) / page * page;
    if (at + CAL_HEADER_SIZE > img.size())
        return -1;
    const unsigned char *bytes = img.at(uint32_t(at), CAL_HEADER_SIZE);
    cal_block_header seal;
    if (!bytes || !header_checks(ctx, half, uint32_t(at), bytes, &seal) ||
        seal.flags != first.flags || cal_name_cmp(seal.name, first.name) != 0)
        return -1;
    for (const cal_block_header &h : tail)
        if (cal_name_cmp(h.name, seal.name) == 0 && h.flags == seal.flags)
            return -1;
    return uint8_t(seal.version - 1);
}

// A half whose first header could not be read, or is damaged beyond
// repair (the unread half), beside the valid current half: its version
// stays unknown until its erase block is erased, and what the rest of it
// holds decides which half is the newer (unread_half_is_newer). Either
// way the next configuration write compacts, so that the choice lasts: the
// older unread half is compacted into, and its erase makes the page
// readable; the newer one is compacted from, into the other half, and the
// new first block gets a version newer than its unknown one. (A write
// whose blocks do not fit into a half is appended where it fits. One
// whose blocks cannot all be read compacts all the same, leaving those
// out: appended to the half taken, it would be lost once the page reads
// again should that half be the older.)
void settle_unread_half(cal_context *ctx, int other)
{
    cal_area *cur = &ctx->config[ctx->current];
    cal_area *unread = &ctx->config[other];
    cal_block_header first;
    {
        quiet_reports quiet;
        if (cal_first_header(ctx, cur, &first) != 0)
            return;
    }
    cal_context probe;
    int r = scan_other_half(ctx, other, probe);
    // A first header damaged beyond repair is also what a compaction cut in
    // its first page (which it writes last) leaves: the half is weighed
    // only when blocks appended behind its run show that compaction
    // complete, and otherwise stays out of use.
    const cal_area &rest = probe.config[other];
    if (!unread->read_failed && !(r == 0 && (rest.appended_behind || rest.run_sealed))) {
        release_probe(ctx, other, probe);
        return;
    }
    // A rest that fails its scan would fail it with the page readable too.
    // The current half may be a compaction cut short in its first page,
    // which a compaction writes last: damage there, or a run ending inside
    // it that nothing shows complete and that lacks a block the unread half
    // holds. The unread half is then the one it was compacted from, and
    // what the current half holds is that half's latest.
    const bool cut = !cur->appended_behind &&
                     (cur->first_page_damaged ||
                      (cur->first_gap < ctx->page_size && !cur->run_sealed &&
                       lacks_block_of(ctx, &probe)));
    // The rest of a half whose erase was cut short is the older half that
    // a compaction began to erase, not a half with room whose blocks were
    // written since.
    const bool erase_cut = r == 0 && erase_cut_behind(ctx, unread, probe.config[other].empty_start);
    // The seal behind the unread half's run tells its first version: the
    // versions of the two first blocks decide, as they do for two halves
    // whose first pages read.
    // (Not behind a first header damaged beyond repair: more than one
    // damaged byte there is what an erase cut short leaves, whose remains
    // may hold anything.)
    const int sealed_version =
        r == 0 && !erase_cut && unread->read_failed ? first_version_from_seal(ctx, other, first) : -1;
    if (sealed_version >= 0)
        cal_debug(0, "%s: first version %d by the seal behind its run; %s holds %d",
                  unread->name, sealed_version, ctx->config[ctx->current].name, first.version);
    const bool newer =
        sealed_version >= 0
            ? cal_version_newer(uint8_t(sealed_version), first.version)
            : r == 0 && !erase_cut && (cut || unread_half_is_newer(ctx, &probe, other, first));
    ctx->io_failed |= probe.io_failed;
    const char *why = unread->read_failed ? "could not be read" : "has a damaged first header";
    unread->read_failed = 0;
    if (newer) {
        cal_error("%s %s; it is the newer half", unread->name, why);
        take_unread_half(ctx, &probe, other, first);
        if (sealed_version >= 0)
            unread->first_version = uint8_t(sealed_version);
    } else {
        cal_error("%s %s; it is the older half", unread->name, why);
    }
    free_block_lists(&probe);
    ctx->config[ctx->current].compact_next = 1;
}

}  // namespace

extern "C" {

// The area's first header as the set-up judges whether the area holds
// blocks: 0 valid, -1 damaged (or unreadable: area->read_failed tells),
// -2 erased. One damaged byte there is repaired as the walk repairs it, so
// that it does not cost the whole area (the current half traded for the
// older one, or every block of the only half or of the user area lost),
// and a compaction makes its new first block newer than the version read
// so.
int cal_first_header(cal_context *ctx, cal_area *area, cal_block_header *h)
{
    const int r = read_block_header(ctx, area, 0, h);
    if (r != -1)
        return r;
    unsigned char bytes[CAL_HEADER_SIZE];
    if (area->read_failed || ctx->io_failed || cal_nand_read(ctx, area, 0, bytes, sizeof bytes) != 0)
        return -1;
    cal_header_decode(bytes, h);
    if (h->magic == 0xFFFFFFFFu)
        return -2;
    return repair_header(ctx, area, 0, bytes, h) ? 0 : -1;
}

int cal_lend_lacked_blocks(cal_context *ctx)
{
    cal_area *cur = &ctx->config[ctx->current];
    if (!cur->valid || ctx->io_failed)
        return ctx->io_failed ? -1 : 0;
    // Only from a half whose first header reads valid: not from one given
    // up, nor one whose first header a compaction into it cleared.
    cal_block_header first;
    {
        quiet_reports quiet;
        if (cal_first_header(ctx, &ctx->config[1 - ctx->current], &first) != 0)
            return ctx->io_failed ? -1 : 0;
    }
    const bool borrowed = cur->borrows;
    cur->borrows = 0;
    lend_from_other_half(ctx, 1 - ctx->current, true);
    const int lent = cur->borrows;
    cur->borrows |= borrowed;
    return ctx->io_failed ? -1 : lent;
}

int cal_first_header_written(cal_context *ctx, cal_area *area)
{
    unsigned char magic[4];
    return read_first_magic(ctx, area, magic) && !all_erased(magic, 4);
}

int cal_data_from_other_half(cal_context *ctx, uint32_t limit)
{
    if (ctx->io_failed)
        return 0;
    const int other = 1 - ctx->current;
    cal_context probe;
    scan_other_half(ctx, other, probe);
    ctx->io_failed |= probe.io_failed;
    int found = 0;
    const std::pair<cal_block_node *, cal_block_node **> lists[] = {
        {ctx->config_list, &probe.config_list},
        {ctx->otp ? nullptr : ctx->wp_list, &probe.wp_list}};
    for (const auto &l : lists)
        for (cal_block_node *n = l.first; n; n = n->next) {
            if (n->data || n->other_half || n->shadowed || n->address >= limit)
                continue;
            cal_block_node *copy = cal_find_listed(&probe, l.second, n->header.name);
            char name[CAL_NAME_SIZE + 1];
            cal_name_text(n->header.name, name);
            if (!copy || !same_data(copy->header, n->header)) {
                // A later copy may head a block where the other half's
                // walk met a header it could not read: the block stands
                // as one with a copy that cannot be read (below), so that
                // whether that page reads does not decide which half is
                // taken. It fails to read until the page reads again.
                const uint32_t page = hidden_copy_page(&probe, other, copy);
                if (page == UINT32_MAX || n->unreadable)
                    continue;
                cal_error("block '%s' at %s 0x%08x may have its copy in %s 0x%08x, which "
                          "cannot be read",
                          name, ctx->config[ctx->current].name, n->address,
                          ctx->config[other].name, page);
                n->from_first_page = n->address < ctx->page_size;
                n->address = page;
                n->other_half = 1;
                n->unreadable = 1;
                found++;
                continue;
            }
            // A copy that holds the same data but could not be read stands
            // for a damaged block all the same: the block is read there
            // (its own data never check), and fails to read until that
            // page reads again.
            if (!copy->data) {
                if (!copy->unreadable || n->unreadable)
                    continue;
                cal_error("block '%s' at %s 0x%08x is read from its copy in %s", name,
                          ctx->config[ctx->current].name, n->address, ctx->config[other].name);
                n->from_first_page = n->address < ctx->page_size;
                n->address = copy->address;
                n->other_half = 1;
                n->unreadable = 1;
                found++;
                continue;
            }
            cal_error("block '%s' at %s 0x%08x taken from its copy in %s", name,
                      ctx->config[ctx->current].name, n->address, ctx->config[other].name);
            n->from_first_page = n->address < ctx->page_size;
            n->data = copy->data;
            n->unreadable = 0;
            copy->data = nullptr;
            found++;
        }
    free_block_lists(&probe);
    if (found)
        ctx->config[ctx->current].borrows = 1;
    return found;
}

}  // extern "C"

namespace {

// A block of the current half whose data are damaged or cannot be read
// takes the data of the other half's copy when that holds the same data
// (cal_data_from_other_half), when both halves were read. Damage in the
// first page, the page a compaction writes last, whose end a program cut
// short leaves unwritten, is then counted again with such blocks sound: a
// cut inside one of them costs no block but the ones behind it in the page,
// which the checks of a run ending in the first page look for.
void mend_from_other_half(cal_context *ctx)
{
    cal_area *cur = &ctx->config[ctx->current], *other = &ctx->config[1 - ctx->current];
    const uint32_t page = ctx->page_size;
    if (!cur->valid || other->read_failed || cur->first_unread || other->first_unread ||
        ctx->io_failed || !listed_damage(ctx, 0, UINT32_MAX))
        return;
    // The other half's copies hold the same data also behind a damaged
    // first header (its walk goes on behind it): a compaction out of that
    // half, cut in the new half's first page, is read there.
    if (!other->valid && !cal_first_header_written(ctx, other))
        return;
    // The first page's blocks as listed before: one sent to its copy in
    // the other half counts as sound where it lies.
    std::vector<std::pair<const cal_block_node *, uint32_t>> in_first_page;
    const cal_block_node *lists[] = {ctx->config_list, ctx->otp ? nullptr : ctx->wp_list};
    for (const cal_block_node *l : lists)
        for (const cal_block_node *n = l; n; n = n->next)
            if (!n->other_half && n->address < page)
                in_first_page.emplace_back(n, n->address);
    if (cal_data_from_other_half(ctx, UINT32_MAX) == 0 || !cur->first_page_damaged)
        return;
    uint32_t sound = 0;
    for (const auto &f : in_first_page)
        if (f.first->data || f.first->other_half)
            sound = std::max(sound, f.second);
    cur->first_page_damaged = listed_damage(ctx, 0, page, true, sound);
}

}  // namespace

extern "C" {

int cal_init(cal_context **out, int read_only)
{
    cal_debug(2, "cal_init() called");
    cal_context *ctx = static_cast<cal_context *>(calloc(1, sizeof *ctx));
    if (!ctx) {
        cal_error("malloc");
        return -1;
    }
    ctx->fd = -1;
    ctx->config[0].name = "config1";
    ctx->config[1].name = "config2";
    ctx->user.name = "user";
    if (open_config_device(ctx, read_only) != 0) {
        free(ctx);
        return -1;
    }
    if (ctx->otp)
        ctx->wp.name = "wp";
    if (scan_erase_blocks(ctx) != 0) {
        close_config_device(ctx);
        free(ctx);
        return -1;
    }
    cal_block_header h[2];
    cal_half_facts facts[2];
    int first[2];
    for (int i = 0; i < 2; i++) {
        cal_area &half = ctx->config[i];
        first[i] = cal_first_header(ctx, &half, &h[i]);
        cal_half_facts &f = facts[i];
        f.version = first[i] == 0 ? h[i].version : 0;
        f.rest_holds_blocks = -1;
        f.first = first[i] == 0    ? CAL_FIRST_VALID
                  : first[i] == -2 ? CAL_FIRST_ERASED
                  : half.read_failed ? CAL_FIRST_UNREAD
                  : first_header_cleared(ctx, &half) ? CAL_FIRST_CLEARED
                                                     : CAL_FIRST_DAMAGED;
        // Without flash access nothing lies behind a first header.
        if (ctx->io_failed && f.first != CAL_FIRST_VALID)
            f.first = CAL_FIRST_ERASED;
    }
    if (cal_half_needs_rests(facts))
        for (int i = 0; i < 2; i++)
            facts[i].rest_holds_blocks = rest_holds_blocks(ctx, i);
    const cal_half_choice choice = cal_choose_half(facts);
    cal_debug(0, "half choice: row %d: %s", choice.row, cal_half_row_text(choice.row));
    ctx->current = choice.current;
    cal_area &taken = ctx->config[choice.current], &spare = ctx->config[1 - choice.current];
    switch (choice.row) {
    case 1:
        cal_debug(1, "both config areas are good; first half version %d, second %d",
                  h[0].version, h[1].version);
        cal_debug(0, choice.current ? "choosing second half" : "choosing first half");
        break;
    case 2:
    case 3:
    case 4:
        cal_debug(0, choice.current ? "first half is bad, choosing second"
                                    : "second half is bad, choosing first");
        break;
    case 5:
    case 6:
        cal_error("%s has a damaged first header; the other half holds no blocks", taken.name);
        // (Its rest alone holds no complete run: a compaction that ends
        // in its first page seals its run in the next page.)
        spare.read_failed = 0;
        break;
    case 7:
        cal_error("%s could not be read; the other half holds no blocks", taken.name);
        taken.read_failed = 0;
        break;
    default:
        cal_error("both configuration areas are invalid; choosing first half");
        break;
    }
    for (int i = 0; i < 2; i++)
        ctx->config[i].valid = facts[i].first == CAL_FIRST_VALID;
    if (choice.behind_first) {
        taken.valid = 1;
        taken.first_unread = 1;
    }
    cal_block_header uh;
    const int user_first = cal_first_header(ctx, &ctx->user, &uh);
    ctx->user.valid = user_first == 0;
    // The user area has no other half to stand for it: an unreadable
    // first header costs the blocks of its page, and the walk goes on
    // behind it (a write then compacts the area, erasing the page).
    const bool user_first_unread = ctx->user.read_failed && !ctx->io_failed;
    if (user_first_unread) {
        ctx->user.read_failed = 0;
        ctx->user.valid = 1;
    }
    // So does a first header damaged beyond repair: it costs its block.
    // (Not one a user compaction cleared before its erase: what lies
    // behind that are the area's old blocks.)
    else if (user_first == -1 && !ctx->io_failed && first_header_damaged(ctx, &ctx->user)) {
        cal_error("user area has a damaged first header; reading behind it");
        ctx->user.valid = 1;
    }
    cal_debug(0, ctx->user.valid ? "user area seems to be ok" : "user area not valid");
    if (ctx->otp) {
        cal_block_header wh;
        ctx->wp.valid = cal_first_header(ctx, &ctx->wp, &wh) == 0;
        cal_debug(0, ctx->wp.valid ? "write-once area seems to be ok"
                                   : "write-once area not valid");
    }
    cal_area *cur = &ctx->config[ctx->current];
    bool lend_lacking = false;
    // Whether the current half's lists were mended from the other half's
    // copies already (mending them again scans that half for nothing).
    bool mended = false;
    if (cur->valid) {
        cal_debug(1, "scanning %s area", cur->name);
        int other = 1 - ctx->current;
        bool ok = scan_block_headers(ctx, cur, 0) == 0;
        // With a spare at hand, a half whose compaction may have been cut
        // short is not trusted. A compaction writes its first page last, so
        // only that page can hold less than it should: a listed block
        // damaged there, or an end of the data inside it, behind which
        // blocks may be missing. Only then is the spare read.
        const bool scanned = ok;
        // A spare whose first header could not be read may be the half to
        // fall back on all the same: its walk goes on behind that header.
        const bool spare = ctx->config[other].valid ||
                           (ctx->config[other].read_failed && !ctx->io_failed);
        // (A spare whose first page cannot be read is weighed against this
        // half by what it holds: settle_unread_half.)
        if (ok && spare && !cur->appended_behind && !ctx->config[other].read_failed) {
            // A block of the first page whose data cannot be read may be
            // torn there too (its damage unseen while the page after it
            // cannot be read): the other half may have been written since.
            const bool first_page_damage =
                cur->first_page_damaged || listed_damage(ctx, 0, ctx->page_size);
            mend_from_other_half(ctx);
            mended = true;
            if (cur->first_page_damaged) {
                cal_error("damaged block in the first page of %s", cur->name);
                ok = false;
            } else if (cur->first_gap < ctx->page_size && !cur->run_sealed &&
                       !holds_every_block_of(ctx, other)) {
                // A block it lacks may also lie where its walk met a header
                // it could not read (a write appended behind the run may
                // then be all that shows the run complete): it is kept, and
                // the blocks it lacks are read in the other half.
                // (Unless the other half was written since: then this is a
                // compaction cut short, which set-ups did not take.)
                if (((met_unreadable_header(*cur) && holds_block_the_other_lacks(ctx, other) &&
                      !lacked_blocks_fill_the_span(ctx, other)) ||
                     no_copy_at_second_page(ctx, other)) &&
                    !written_since(ctx, other)) {
                    lend_lacking = true;
                } else {
                    cal_error("%s lacks blocks of %s", cur->name, ctx->config[other].name);
                    ok = false;
                }
            } else if (first_page_damage && written_since(ctx, other)) {
                cal_error("%s was written after %s was compacted from it",
                          ctx->config[other].name, cur->name);
                ok = false;
            }
        }
        if (!ok) {
            mended = false;
            cal_error("error in primary config block; trying to use spare");
            cur->valid = 0;
            ctx->current = other;
            free_block_lists(ctx);
            if (!ctx->config[other].valid) {
                ctx->config[other].valid = 1;
                ctx->config[other].read_failed = 0;
            }
            if (scan_block_headers(ctx, &ctx->config[ctx->current], 0) != 0) {
                cal_error("error in secondary config block too; now this is messed up");
                ctx->config[ctx->current].valid = 0;
                ctx->current = 1 - ctx->current;
                free_block_lists(ctx);
                // A primary that was only doubted (its scan succeeded) is
                // better than nothing: its intact blocks are kept.
                if (scanned && scan_block_headers(ctx, cur, 0) == 0) {
                    cal_error("keeping %s", cur->name);
                    cur->valid = 1;
                } else {
                    free_block_lists(ctx);
                }
            }
        }
    }
    // A half whose first header is damaged beyond repair (not cleared by a
    // compaction into it) is weighed like one whose first page cannot be
    // read: it may be the newer half, whose version is all it lost.
    cal_area &spare_half = ctx->config[1 - ctx->current];
    const bool damaged_first = first[ctx->current] == 0 && first[1 - ctx->current] == -1 &&
                               !spare_half.valid &&
                               !spare_half.read_failed && !ctx->io_failed &&
                               first_header_damaged(ctx, &spare_half);
    if (ctx->config[ctx->current].valid && (spare_half.read_failed || damaged_first))
        settle_unread_half(ctx, 1 - ctx->current);
    // (Also from a half whose first header a compaction into it cleared,
    // its erase not begun or cut short: its walk goes on behind it. Not
    // from one whose first header holds anything else: what lies behind
    // that is no half this one was compacted from or lent from.)
    else if (ctx->config[ctx->current].valid &&
             (ctx->config[1 - ctx->current].valid ||
              first_header_cleared(ctx, &ctx->config[1 - ctx->current])))
        lend_from_other_half(ctx, 1 - ctx->current, lend_lacking);
    if (!mended)
        mend_from_other_half(ctx);
    if (ctx->user.valid && scan_block_headers(ctx, &ctx->user, 1) != 0)
        ctx->user.valid = 0;
    // A user compaction clears the area's first header before it erases,
    // so that an erase cut short leaves no area whose older blocks read as
    // the latest; behind a first page that cannot be read that header is
    // not seen: such remains hold no block.
    if (ctx->user.valid && user_first_unread &&
        erase_cut_behind(ctx, &ctx->user, ctx->user.empty_start)) {
        cal_error("user area holds the remains of an erase cut short");
        drop_names(ctx);  // made again from the lists when next needed
        free_list(&ctx->user_list);
        ctx->user.valid = 0;
    }
    if (ctx->otp && ctx->wp.valid && scan_block_headers(ctx, &ctx->wp, 2) != 0)
        ctx->wp.valid = 0;
    *out = ctx;
    return 0;
}

int cal_init_rw(cal_context **out) { return cal_init(out, 0); }
int cal_init_ro(cal_context **out) { return cal_init(out, 1); }

void cal_release(cal_context *ctx)
{
    if (!ctx)
        return;
    close_config_device(ctx);
    free_block_lists(ctx);
    cal_area *areas[] = {&ctx->config[0], &ctx->config[1], &ctx->user, &ctx->wp};
    for (cal_area *a : areas) {
        cal_area_forget(a);
        free(a->blocks);
    }
    free(ctx);
}

}  // extern "C"
