// Reading and writing blocks: look-up by name, verified reads cached in
// the node, appending a new version in the free space of its area, and
// compacting a full area.
#include "cal/cal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

bool name_too_long(const char *name) { return strnlen(name, CAL_NAME_SIZE + 1) > CAL_NAME_SIZE; }

unsigned char *copy_bytes(const unsigned char *data, uint32_t length)
{
    unsigned char *p = static_cast<unsigned char *>(malloc(length ? length : 1));
    if (p && length)
        memcpy(p, data, length);
    return p;
}

// Whether a write to the area erases it first: an invalid area is started
// anew, except the OTP region, which cannot be erased.
bool starts_anew(const cal_area *target, bool write_once)
{
    return !target->valid && !(target->otp && write_once);
}

// Where a single write to the area goes.
uint32_t write_start(const cal_area *target, bool write_once)
{
    return starts_anew(target, write_once) ? 0 : target->empty_start;
}

int clear_first_header(cal_context *ctx, cal_area *half);

int store_block(cal_context *ctx, cal_area *target, cal_block_node *node, uint32_t size,
                bool write_once)
{
    unsigned char *buf = static_cast<unsigned char *>(malloc(size));
    if (!buf) {
        cal_error("store_block: malloc buf: %s", strerror(errno));
        return -1;
    }
    memset(buf, 0xff, size);
    cal_header_encode(&node->header, buf);
    if (node->header.length)
        memcpy(buf + CAL_HEADER_SIZE, node->data, node->header.length);
    if (starts_anew(target, write_once)) {
        cal_debug(0, "initializing %s config area", target->name);
        // Neither half holds a valid first header: the other one, given
        // up, is cleared first, so that what lies behind its damaged first
        // header is never weighed against the half started here.
        cal_area *other = target == &ctx->config[0]   ? &ctx->config[1]
                          : target == &ctx->config[1] ? &ctx->config[0]
                                                      : nullptr;
        if (other && !other->valid && cal_first_header_written(ctx, other) &&
            clear_first_header(ctx, other) != 0) {
            free(buf);
            return -1;
        }
        if (erase_area(ctx, target) != 0) {
            free(buf);
            return -1;
        }
        // An erased area's data start at its first page, wherever the scan
        // of the damaged contents had put the free space.
        target->empty_start = 0;
        target->first_known = 0;
    }
    cal_area_forget(target);
    int r = nand_write(ctx, target, target->empty_start, buf, size);
    free(buf);
    if (r != 0)
        return -1;
    node->address = target->empty_start;
    target->valid = 1;
    add_block(ctx, node);
    target->empty_start += size;
    return 0;
}

// Whether a block's data can be read from the flash (whatever they hold).
bool data_readable(cal_context *ctx, cal_area *area, const cal_block_node *node)
{
    std::vector<unsigned char> buf(node->header.length ? node->header.length : 1);
    return cal_nand_read(ctx, area, node->address + CAL_HEADER_SIZE, buf.data(),
                         node->header.length) == 0;
}

// The seal of a compacted run: a copy of its first block (its version
// + 1, an ordinary newer version of that block) in the page behind the
// run. It is written only once the first page was written and read back,
// so it shows the run complete (a page written only in part may stop at a
// block boundary and read as a complete, shorter run); and while the first
// page cannot be read, its version tells the run's first version. A seal
// that does not fit is left out (the set-up then reads the other half).
int seal_run(cal_context *ctx, cal_area *dest, const cal_block_node *first)
{
    const uint32_t size = cal_round_up(CAL_HEADER_SIZE + first->header.length, ctx->page_size);
    if (uint64_t(dest->empty_start) + size > cal_area_size(ctx, dest))
        return 0;
    cal_block_node *copy = static_cast<cal_block_node *>(calloc(1, sizeof *copy));
    if (!copy) {
        cal_error("compress_config_area: malloc block");
        return -1;
    }
    copy->header = first->header;
    copy->header.version = uint8_t(first->header.version + 1);
    cal_header_seal(&copy->header);
    copy->data = copy_bytes(first->data, first->header.length);
    if (!copy->data) {
        cal_error("compress_config_area: malloc cache");
        free(copy);
        return -1;
    }
    char name[CAL_NAME_SIZE + 1];
    cal_name_text(copy->header.name, name);
    cal_debug(1, "copy of '%s' behind the run in %s at 0x%08x", name, dest->name,
              dest->empty_start);
    // The copy replaces the first block's node in its list.
    if (store_block(ctx, dest, copy, size, false) != 0) {
        cal_free_node(copy);
        return -1;
    }
    return 0;
}

// Clears the first header of a half to zeros, the rest of its page as it
// is (a program that only clears bits: cut short, it changes that header
// alone, which then fails its checks or, one byte changed, is repaired
// with nothing else changed). A page that cannot be read is left as it is.
int clear_first_header(cal_context *ctx, cal_area *half)
{
    const uint32_t page = ctx->page_size;
    std::vector<unsigned char> bytes(page);
    if (cal_nand_read(ctx, half, 0, bytes.data(), page) != 0)
        return ctx->io_failed ? -1 : 0;
    memset(bytes.data(), 0, std::min<uint32_t>(CAL_HEADER_SIZE, page));
    return nand_write(ctx, half, 0, bytes.data(), page);
}

// Whether the header that shadows the node (it may hold a newer copy of
// it) still cannot be read, tried twice more: 1 yes; 0 when it reads now
// (reported: the next set-up reads it); -1 when the flash access stopped.
int shadow_persists(cal_context *ctx, cal_area *area, const cal_block_node *node)
{
    unsigned char bytes[CAL_HEADER_SIZE];
    for (int tries = 0; tries < 2; tries++) {
        if (ctx->io_failed)
            return -1;
        if (cal_nand_read(ctx, area, node->shadowed_by, bytes, sizeof bytes) == 0) {
            cal_error("header at %s 0x%08x reads again; not compacting", area->name,
                      node->shadowed_by);
            return 0;
        }
    }
    return ctx->io_failed ? -1 : 1;
}

// Rewrites every block of the new block's kind, packed from address 0,
// into a freshly erased area: the other half for configuration blocks,
// the user area itself for user blocks. The nodes change only once the
// image is on the flash.
int compress_config_area(cal_context *ctx, cal_area *target, bool user)
{
    cal_debug(0, "compressing%s config area", user ? " user" : "");
    cal_block_node *list = user ? ctx->user_list : ctx->config_list;
    // The head's version, before any block is left out (the head too may
    // be, and its node freed).
    const int head_version = list ? list->header.version : -1;
    std::vector<cal_block_node *> taken;
    for (cal_block_node *n = list; n; n = n->next)
        taken.push_back(n);
    if (!user && !ctx->otp)
        for (cal_block_node *n = ctx->wp_list; n; n = n->next)
            taken.push_back(n);
    // A configuration block that fails to read is read once more (a read
    // error may pass).
    std::vector<cal_block_node *> failed;
    for (size_t i = 0; i < taken.size();) {
        cal_block_node *n = taken[i];
        cal_area *area = cal_node_area(ctx, target, n);
        // A block whose newer copy may lie at a header that cannot be read
        // is never carried over with its older value: it is left out once
        // that header failed to read again (a page that stays unreadable
        // would otherwise stop every compaction), and reads as failed or
        // missing, never older.
        if (n->shadowed) {
            const int r = shadow_persists(ctx, area, n);
            if (r <= 0)
                return -1;
            char name[CAL_NAME_SIZE + 1];
            cal_name_text(n->header.name, name);
            cal_error("compress_config_area: block '%s' may have a newer copy that cannot be "
                      "read; leaving it out",
                      name);
            cal_unlink_node(ctx, n);
            cal_free_node(n);
            taken.erase(taken.begin() + long(i));
            continue;
        }
        if (read_block_data(ctx, area, n) == 0 || (!user && read_block_data(ctx, area, n) == 0)) {
            i++;
            continue;
        }
        if (!user) {
            failed.push_back(n);
            i++;
            continue;
        }
        // The user area is rewritten in place from what can still be
        // read: a damaged user block is dropped rather than keeping
        // every later user write from succeeding.
        char name[CAL_NAME_SIZE + 1];
        cal_name_text(n->header.name, name);
        // A read error may pass: the block is read a few times more. A
        // page that stays unreadable stays so until it is erased, and the
        // only erase that would cure it is this compaction's: the block is
        // left out, so that user writes go on.
        if (!data_readable(ctx, target, n)) {
            bool read = false;
            for (int tries = 0; tries < 2 && !read && !ctx->io_failed; tries++)
                read = read_block_data(ctx, target, n) == 0;
            if (read) {
                i++;
                continue;
            }
            if (ctx->io_failed)
                return -1;
            cal_error("user block '%s' could not be read; leaving it out", name);
        } else {
            cal_error("compress_config_area: dropping damaged user block '%s'", name);
        }
        cal_unlink_node(ctx, n);
        cal_free_node(n);
        taken.erase(taken.begin() + long(i));
    }
    // A half is compacted into the other half, which is erased for it: a
    // configuration block whose data neither check nor read is taken from
    // the other half's copy of the same data when there is one, and is
    // otherwise dropped. The page it lies on would keep every later
    // compaction, and so every write once the half is full, from
    // succeeding, while the block is lost already (damaged) or may never
    // read again (a page that cannot be read reads again once erased).
    if (!failed.empty()) {
        if (ctx->io_failed)
            return -1;
        cal_data_from_other_half(ctx, UINT32_MAX);
        for (cal_block_node *n : failed) {
            if (n->data)
                continue;
            if (ctx->io_failed)
                return -1;
            char name[CAL_NAME_SIZE + 1];
            cal_name_text(n->header.name, name);
            // Data that cannot be read may be a last write cut short, or
            // one acknowledged: its earlier copy would roll the latter
            // back, so the block is dropped either way.
            if (n->unreadable) {
                cal_error("compress_config_area: block '%s' could not be read; dropping it",
                          name);
            } else {
                cal_error("compress_config_area: invalid block data.");
                cal_error("compress_config_area: dropping damaged block '%s'", name);
            }
            taken.erase(std::find(taken.begin(), taken.end(), n));
            cal_unlink_node(ctx, n);
            cal_free_node(n);
        }
    }
    uint64_t total = 0;
    for (const cal_block_node *n : taken)
        total += cal_round_up(CAL_HEADER_SIZE + n->header.length, 4);
    cal_debug(0, "total size of config blocks %d", int(total));
    total = (total + ctx->page_size - 1) / ctx->page_size * ctx->page_size;
    if (total > cal_area_size(ctx, target)) {
        cal_error("config blocks won't fit into config area");
        return -1;
    }
    cal_area *dest = user ? &ctx->user : &ctx->config[1 - ctx->current];
    // The run's seal (seal_run) must fit behind it: when the first block's
    // copy does not, the smallest configuration block whose copy does goes
    // first (the first blocks of both halves stay configuration blocks).
    if (!user && !taken.empty()) {
        const uint64_t room = cal_area_size(ctx, target) - total;
        auto seal_size = [ctx](const cal_block_node *n) {
            return cal_round_up(CAL_HEADER_SIZE + n->header.length, ctx->page_size);
        };
        if (seal_size(taken[0]) > room) {
            size_t best = 0;
            for (size_t i = 1; i < taken.size(); i++)
                if (taken[i]->header.flags == 0 && seal_size(taken[i]) <= room &&
                    (best == 0 || taken[i]->header.length < taken[best]->header.length))
                    best = i;
            if (best)
                std::rotate(taken.begin(), taken.begin() + long(best),
                            taken.begin() + long(best) + 1);
        }
    }
    // The first block's version decides at the next set-up which half is
    // current; it must be newer than the first block of the half left
    // behind, even when the counter went round since.
    int left_behind = -1;
    if (!user && target->valid) {
        cal_block_header first;
        if (target->first_known)
            left_behind = target->first_version;
        else if (cal_first_header(ctx, target, &first) == 0)
            left_behind = first.version;
    }
    std::vector<cal_block_header> headers(taken.size());
    std::vector<uint32_t> addresses(taken.size());
    unsigned char *image = static_cast<unsigned char *>(malloc(total ? size_t(total) : 1));
    if (!image) {
        cal_error("compress_config_area: malloc: %s", strerror(errno));
        return -1;
    }
    memset(image, 0xff, size_t(total));
    uint32_t o = 0;
    for (size_t i = 0; i < taken.size(); i++) {
        cal_block_node *n = taken[i];
        cal_block_header h = n->header;
        h.version = 0;
        if (!user && i == 0) {
            // The list's head version + 1, whichever block goes first.
            h.version = head_version >= 0 ? uint8_t(head_version + 1) : 0;
            if (left_behind >= 0 && !cal_version_newer(h.version, uint8_t(left_behind)))
                h.version = uint8_t(left_behind + 1);
        }
        cal_header_seal(&h);
        char name[CAL_NAME_SIZE + 1];
        cal_name_text(h.name, name);
        cal_debug(3, "writing '%s' (version %d) to idx %d", name, h.version, int(o));
        cal_header_encode(&h, image + o);
        if (h.length)
            memcpy(image + o + CAL_HEADER_SIZE, n->data, h.length);
        headers[i] = h;
        addresses[i] = o;
        o += cal_round_up(CAL_HEADER_SIZE + h.length, 4);
    }
    const uint32_t page = ctx->page_size;
    cal_area_forget(dest);
    int r = 0;
    // The user area is rewritten in place. An erase cut short may leave
    // any part of the old contents, and the old blocks there would read
    // as the newest: the first page is cleared to zeros first, so that
    // such a remnant is no valid area.
    if (user) {
        std::vector<unsigned char> zeros(page, 0);
        r = nand_write(ctx, dest, 0, zeros.data(), page);
        // A page that cannot be read back holds no header either: the
        // erase that follows makes it readable again.
        if (r != 0 && !ctx->io_failed) {
            std::vector<unsigned char> check(page);
            if (cal_nand_read(ctx, dest, 0, check.data(), page) != 0 && !ctx->io_failed)
                r = 0;
        }
    }
    // A half that stands on the other half's copies loses them with that
    // half's erase; an erase cut short may leave its first page, with an
    // older state of those blocks, and the rest gone: it would be taken
    // back in place of the half compacted from. Its first header is
    // cleared first, so that no such remnant is a valid half.
    if (!user && target->borrows && cal_first_header_written(ctx, dest))
        r = clear_first_header(ctx, dest);
    if (r == 0)
        r = erase_area(ctx, dest);
    // The first page goes last: until it is written the destination's
    // first header reads as erased and the old half stays the chosen one.
    if (r == 0 && total > page)
        r = nand_write(ctx, dest, page, image + page, uint32_t(total) - page);
    if (r == 0 && total > 0)
        r = nand_write(ctx, dest, 0, image, page);
    free(image);
    if (r != 0)
        return -1;
    for (size_t i = 0; i < taken.size(); i++) {
        taken[i]->header = headers[i];
        taken[i]->address = addresses[i];
        taken[i]->other_half = 0;
    }
    if (!user)
        ctx->current = 1 - ctx->current;
    dest->valid = 1;
    dest->first_known = 0;
    dest->first_unread = 0;
    dest->empty_start = uint32_t(total);
    // The user area has no other half to be compared with.
    if (!user && !taken.empty() && seal_run(ctx, dest, taken[0]) != 0)
        return -1;
    // The half compacted from, whose first header could not be read, holds
    // nothing the new half lacks but what could not be read: it is erased
    // (which makes the page readable), or its first block, once it reads,
    // might be taken for the newer. Should the erase fail, the next set-up
    // weighs the two halves by what they hold. (The new run shows itself
    // complete first: an erase cut short may leave that half's first page
    // readable and the rest of it gone, and a short run that nothing
    // showed complete would be traded for it.)
    if (!user && target->first_unread) {
        cal_area_forget(target);
        if (erase_area(ctx, target) == 0) {
            target->valid = 0;
            target->first_unread = 0;
        }
    }
    return 0;
}

// Whether what a write would replace could not be read in this context:
// the halves stand for each other, so a half that could not be read may
// hold newer blocks than the one written to, and writing would have them
// discarded (or erased) unseen.
bool unknown_contents(const cal_context *ctx, const cal_area *target)
{
    const cal_area *unread = nullptr;
    if (target == &ctx->user) {
        if (ctx->user.read_failed)
            unread = &ctx->user;
    } else if (!target->otp) {
        for (const cal_area &half : ctx->config)
            if (half.read_failed)
                unread = &half;
    }
    if (!unread)
        return false;
    cal_error("%s could not be read; not writing to %s", unread->name, target->name);
    return true;
}

// Whether blocks of the kind written were read from the area: an area
// that turned invalid behind them is rewritten from them (compacted), not
// erased and started anew with the written block alone.
bool holds_listed_blocks(const cal_context *ctx, bool user)
{
    if (user)
        return ctx->user_list != nullptr;
    return ctx->config_list != nullptr || (!ctx->otp && ctx->wp_list != nullptr);
}

// Whether a compaction of the half, the new node in place of the one it
// replaces, fits into a half.
bool compaction_fits(cal_context *ctx, const cal_area *target, const cal_block_node *node,
                     const cal_block_node *replaced)
{
    uint64_t total = cal_round_up(CAL_HEADER_SIZE + node->header.length, 4);
    const cal_block_node *lists[] = {ctx->config_list, ctx->otp ? nullptr : ctx->wp_list};
    for (const cal_block_node *l : lists)
        for (const cal_block_node *n = l; n; n = n->next)
            if (n != replaced)
                total += cal_round_up(CAL_HEADER_SIZE + n->header.length, 4);
    total = (total + ctx->page_size - 1) / ctx->page_size * ctx->page_size;
    return total <= cal_area_size(ctx, target);
}

// Whether a write appended to the current half would lie right behind its
// data, with no erased gap to show it a later write, while nothing shows
// the half's run complete and a block of its first page cannot be read in
// full (also one read from a copy in the other half that cannot be read):
// a compaction cut in that page would go unseen until the page reads
// again, and then condemn the half with the append in it. The write then
// compacts into the other half instead (leaving out what cannot be read).
// So too where a block of the first page is read from its copy in the
// other half (its own data there damaged) while a page of that half could
// not be read: whether that half was written since the compaction, which
// makes this half one cut short, could not be told, and is once the page
// reads again.
bool append_unproven(cal_context *ctx, cal_area *target)
{
    cal_area *other = &ctx->config[1 - ctx->current];
    if (target != &ctx->config[ctx->current] || target->appended_behind || target->run_sealed ||
        !other->valid)
        return false;
    const bool other_unread = cal_area_met_unreadable(other);
    bool unread_first_page = false;
    const cal_block_node *lists[] = {ctx->config_list, ctx->otp ? nullptr : ctx->wp_list};
    for (const cal_block_node *l : lists)
        for (const cal_block_node *n = l; n; n = n->next) {
            if (n->from_first_page)
                unread_first_page |= n->unreadable || other_unread;
            else if (!n->other_half)
                unread_first_page |= n->unreadable && n->address < ctx->page_size;
        }
    const uint32_t at = target->empty_start;
    return unread_first_page && at >= 4 && at < cal_area_size(ctx, target) &&
           cal_area_erased(ctx, target, at - 4, 4) != 1;
}

int fail_new_node(cal_block_node *node)
{
    cal_free_node(node);
    return -1;
}

// Whether the space an appended block of size bytes would take is erased
// (an invalid area is erased before the write, except the OTP region),
// and the header position behind it too: bytes that are not erased would
// spoil the block written over them, and stale bytes right behind it
// would be read as the next block at the next set-up, where today the
// area's data end at an erased page.
bool space_is_erased(cal_context *ctx, cal_area *target, uint32_t size, bool write_once)
{
    if (starts_anew(target, write_once))
        return true;
    const uint64_t room = uint64_t(cal_area_size(ctx, target)) - target->empty_start;
    const uint64_t length = std::min<uint64_t>(uint64_t(size) + CAL_HEADER_SIZE, room);
    int r = cal_area_erased(ctx, target, target->empty_start, uint32_t(length));
    if (r == 1)
        return true;
    cal_debug(0, "%s space at 0x%08x is not erased", target->name, target->empty_start);
    return false;
}

// The node of that name in one list, found through the context's name
// index; the node looked at is reported as find_block_in_list does.
cal_block_node *find_listed(cal_context *ctx, cal_block_node **list, const char *name)
{
    cal_block_node *n = cal_find_listed(ctx, list, name);
    if (n) {
        char text[CAL_NAME_SIZE + 1];
        cal_name_text(n->header.name, text);
        cal_debug(4, "checking block '%s'", text);
    }
    return n;
}

}  // namespace

extern "C" {

cal_block_node *find_block_in_list(cal_block_node *first, const char *name)
{
    for (cal_block_node *n = first; n; n = n->next) {
        char text[CAL_NAME_SIZE + 1];
        cal_name_text(n->header.name, text);
        cal_debug(4, "checking block '%s'", text);
        if (cal_name_cmp(n->header.name, name) == 0)
            return n;
    }
    return nullptr;
}

cal_block_node *lookup_block(cal_context *ctx, const char *name, int flags)
{
    if (flags & CAL_FLAG_USER)
        return find_listed(ctx, &ctx->user_list, name);
    cal_block_node *n = find_listed(ctx, &ctx->wp_list, name);
    if (!n && !(flags & CAL_FLAG_WRITE_ONCE))
        n = find_listed(ctx, &ctx->config_list, name);
    return n;
}

cal_area *cal_node_area(cal_context *ctx, cal_area *area, const cal_block_node *node)
{
    return node->other_half ? &ctx->config[1 - ctx->current] : area;
}

int read_block_data(cal_context *ctx, cal_area *area, cal_block_node *node)
{
    char name[CAL_NAME_SIZE + 1];
    cal_name_text(node->header.name, name);
    if (node->shadowed) {
        cal_error("block '%s' at %s 0x%08x may be older than the copy at 0x%08x, which cannot "
                  "be read",
                  name, area->name, node->address, node->shadowed_by);
        return -1;
    }
    if (node->data) {
        cal_debug(0, "block '%s', len %u found from cache", name, node->header.length);
        return 0;
    }
    cal_debug(0, "reading block from %s addr 0x%08x, name '%s', len %u", area->name,
              node->address, name, node->header.length);
    unsigned char *buf =
        static_cast<unsigned char *>(malloc(node->header.length ? node->header.length : 1));
    if (!buf) {
        cal_error("read_block_data: malloc: %s", strerror(errno));
        return -1;
    }
    if (cal_nand_read(ctx, area, node->address + CAL_HEADER_SIZE, buf, node->header.length) != 0) {
        node->unreadable = 1;
        free(buf);
        return -1;
    }
    node->unreadable = 0;
    uint32_t crc = cal_crc32(buf, node->header.length);
    if (crc != node->header.data_crc) {
        cal_error("data CRC mismatch on conf block at addr 0x%08x, name '%s' (calc %08x vs. %08x)",
                  node->address, name, crc, node->header.data_crc);
        if (!cal_repair_data(buf, node->header.length, node->header.data_crc)) {
            free(buf);
            return -1;
        }
        cal_error("data of block '%s' at %s 0x%08x repaired", name, area->name, node->address);
    }
    node->data = buf;
    return 0;
}

int cal_read_block(cal_context *ctx, const char *name, unsigned char **data, uint32_t *length,
                   int flags)
{
    if (!ctx || !name || !data || !length) {
        cal_error("cal_read_block: invalid arguments");
        return -1;
    }
    if (cal_access_stopped(ctx))
        return -1;
    if (name_too_long(name)) {
        cal_error("cal_read_block: too long name");
        return -1;
    }
    const bool user = flags & CAL_FLAG_USER;
    cal_area *area = user ? &ctx->user : &ctx->config[ctx->current];
    cal_debug(2, "trying to find%s block '%s'", user ? " user" : "", name);
    cal_block_node *node = lookup_block(ctx, name, flags);
    if (!node && (flags & CAL_FLAG_WRITE_ONCE) && ctx->otp_unknown) {
        cal_error("OTP region unknown; write-once block '%s' cannot be looked up", name);
        return -1;
    }
    // A block a compaction left out (its newest copy could not be read)
    // is read in the other half, where it still lies.
    if (!node && !user && !((flags & CAL_FLAG_WRITE_ONCE) && ctx->otp) &&
        cal_lend_lacked_blocks(ctx) > 0)
        node = lookup_block(ctx, name, flags);
    if (!node) {
        cal_debug(1, "block '%s' not found", name);
        return -2;
    }
    if ((node->header.flags & CAL_HDR_FLAG_WRITE_ONCE) && ctx->otp)
        area = &ctx->wp;
    if (read_block_data(ctx, cal_node_area(ctx, area, node), node) != 0)
        return -1;
    unsigned char *copy = copy_bytes(node->data, node->header.length);
    if (!copy) {
        *data = nullptr;
        cal_error("cal_read_block: malloc: %s", strerror(errno));
        return -1;
    }
    *data = copy;
    *length = node->header.length;
    return 0;
}

int cal_write_block(cal_context *ctx, const char *name, const unsigned char *data,
                    uint32_t length, int flags)
{
    if (!ctx || !name || (!data && length)) {
        cal_error("cal_write_block: invalid arguments");
        return -1;
    }
    if (cal_access_stopped(ctx))
        return -1;
    cal_debug(0, "writing block '%s', data len %d", name, int(length));
    if (name_too_long(name)) {
        cal_error("cal_write_block: too long name");
        return -1;
    }
    const bool user = flags & CAL_FLAG_USER;
    const bool once = flags & CAL_FLAG_WRITE_ONCE;
    if (user && once) {
        cal_error("write-once user blocks not supported");
        return -1;
    }
    if (once && ctx->otp_unknown) {
        cal_error("OTP region unknown; not writing write-once block");
        return -1;
    }
    // The block of the kind written: a configuration block counts its
    // versions on from its own listed copy, not from a write-once block of
    // its name (which a look-up with flags 0 finds first).
    cal_block_node *old = user || once ? lookup_block(ctx, name, flags)
                                       : find_listed(ctx, &ctx->config_list, name);
    if (old && once) {
        cal_error("trying to overwrite write-once block");
        return -1;
    }
    const bool have_old = old != nullptr;
    int old_other_half = 0, old_shadowed = 0;
    uint32_t old_shadowed_by = 0;
    uint32_t old_address = 0;
    cal_block_header old_header;
    memset(&old_header, 0, sizeof old_header);
    uint8_t v = 0;
    if (old) {
        old_address = old->address;
        old_header = old->header;
        old_other_half = old->other_half;
        old_shadowed = old->shadowed;
        old_shadowed_by = old->shadowed_by;
        v = old->header.version;
    }
    cal_block_node *node = static_cast<cal_block_node *>(calloc(1, sizeof *node));
    if (!node) {
        cal_error("cal_write_block: malloc block");
        return -1;
    }
    node->data = copy_bytes(data, length);
    if (!node->data) {
        cal_error("cal_write_block: malloc cache");
        free(node);
        return -1;
    }
    cal_block_header &h = node->header;
    h.magic = CAL_MAGIC;
    h.hdr_version = CAL_HEADER_VERSION;
    // Past a copy that may lie unread behind a shadowed one.
    h.version = have_old ? uint8_t(v + (old->shadowed ? 2 : 1)) : 0;
    h.flags = user ? CAL_HDR_FLAG_USER : once ? CAL_HDR_FLAG_WRITE_ONCE : 0;
    memcpy(h.name, name, strnlen(name, CAL_NAME_SIZE));
    h.length = length;
    h.data_crc = cal_crc32(data, length);
    cal_header_seal(&h);

    cal_area *target;
    const char *text;
    if (user) {
        target = &ctx->user;
        text = " user";
    } else if (once) {
        target = ctx->otp ? &ctx->wp : &ctx->config[ctx->current];
        text = " write-once";
    } else {
        target = &ctx->config[ctx->current];
        text = "";
    }
    if (unknown_contents(ctx, target))
        return fail_new_node(node);
    // The old node goes when the new one enters the same list.
    const bool replaces =
        have_old && cal_list_for(ctx, old_header.flags) == cal_list_for(ctx, h.flags);
    const uint64_t size64 =
        (uint64_t(CAL_HEADER_SIZE) + length + ctx->page_size - 1) / ctx->page_size * ctx->page_size;
    const uint32_t area_size = cal_area_size(ctx, target);
    const uint32_t start = write_start(target, once);
    cal_debug(1, "trying to write new%s conf block to 0x%08x (%d bytes)", text, start,
              int(size64));
    bool listed = false;
    int r = -1;
    // (Also when a block it would take cannot be read: the compaction
    // leaves it out. An append instead went to the half the weighing took,
    // and was lost once the page read again if that half was the older.)
    const bool compacts_now =
        !user && !target->otp &&
        ((target->compact_next && compaction_fits(ctx, target, node, replaces ? old : nullptr)) ||
         (append_unproven(ctx, target) &&
          compaction_fits(ctx, target, node, replaces ? old : nullptr)));
    if (size64 > area_size) {
        cal_error("block size too big");
    } else if (uint64_t(start) + size64 <= area_size && !compacts_now &&
               (target->valid || target->otp || !holds_listed_blocks(ctx, user)) &&
               space_is_erased(ctx, target, uint32_t(size64), once)) {
        r = store_block(ctx, target, node, uint32_t(size64), once);
        listed = r == 0;
    } else if (target->otp) {
        // The OTP region cannot be erased: it takes a write only where it
        // is still erased, never over what is already there.
        if (uint64_t(start) + size64 <= area_size)
            cal_error("write-once area damaged; not writing over it");
        else
            cal_error("block doesn't fit into write-once region");
    } else {
        if (uint64_t(start) + size64 > area_size)
            cal_debug(0, "block doesn't fit into empty space");
        add_block(ctx, node);
        listed = true;
        r = compress_config_area(ctx, target, user);
    }
    if (r == 0)
        return 0;

    if (!have_old) {
        cal_debug(2, "No old version, removing block");
        if (listed)
            cal_unlink_node(ctx, node);
        cal_free_node(node);
    } else {
        cal_debug(2, "Reverting block from ver. %d to %d", v + 1, v);
        if (listed && replaces) {
            node->address = old_address;
            node->header = old_header;
            node->other_half = old_other_half;
            node->shadowed = old_shadowed;
            node->shadowed_by = old_shadowed_by;
            free(node->data);
            node->data = nullptr;
        } else {
            if (listed)
                cal_unlink_node(ctx, node);
            cal_free_node(node);
        }
    }
    return -1;
}

}  // extern "C"
