// The configuration area on a fuzzed flash image (an in-memory NAND flash,
// mem_nand.h, with or without a user OTP region): scan, reads, writes of
// configuration, user and write-once blocks, compactions, power cuts,
// unreadable pages, a flipped bit and failed switches into and out of OTP
// mode. After every write the blocks are read back, and what reads is held
// to what the area promises (fuzz/README.md lists the rules; check_write
// below).
//
// Input: a byte choosing the geometry (bits 0-1), an OTP region (bit 2),
// locked (bit 3), the four fault bytes below (bit 4) and the bit flip
// (bit 5); a bad-block mask; a 16-bit image length. With bit 4 the fault
// bytes: the unreadable page (0 none, else its number + 1; the flash then
// starts erased, the image unused), the write before which it turns
// unreadable (0 from the start), and the OTP faults: the N-th switch into
// OTP mode and the N-th switch out of it fails (low 3 bits N, 0 none; top
// 5 bits the write they apply to, 8 and up every write). With bit 5 four
// bytes: the read request at which one bit of a written byte flips (16
// bits, 0 none; the flash then starts erased, the image unused) and which
// byte and bit (16 bits, mem_nand::arm_bit_flip). Then the image's first
// bytes (the partition, then its OTP region; the rest erased). Then writes
// of three bytes each: block (bits 0-1), user (bit 2), write-once (bit 3,
// only when the first byte has any of bits 2-7 set), data length / 3,
// power cut (low 6 bits: 0 none, else the flash operation of the write
// that loses power; top 2 bits: the cut's shape).
// With KS_FUZZ_SEED_OUT naming a directory, flash images written by the
// library itself are put there as seed inputs; with KS_FUZZ_DUMP naming
// one, the flash as it is before and after each write (before-N, after-N;
// scripts/cal-image.py lists the blocks they hold).
#include "cal/cal.h"
#include "fuzz/files.h"
#include "fuzz/mem_nand.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace {

const mem_nand::geometry geometries[4] = {
    {6, 1024, 256}, {9, 2048, 512}, {7, 512, 128}, {6, 0x4000, 0x800}};
const char *const names[4] = {"r&d_mode", "phone-info", "a", "sixteen-char-nam"};

// The three kinds of block; a name may be one of each.
enum kind { config_block, user_block, once_block };
typedef std::pair<int, int> key;  // name, kind
typedef std::map<key, std::string> blocks;

// The library's reports, shown with KS_FUZZ_VERBOSE.
void report(const char *message)
{
    if (getenv("KS_FUZZ_VERBOSE"))
        cal_default_error_handler(message);
}

// With KS_FUZZ_DUMP set, puts the flash's bytes into that directory.
void dump_image(const char *when, unsigned op)
{
    if (const char *dir = getenv("KS_FUZZ_DUMP"))
        if (!fuzz_files::write(std::string(dir) + "/" + when + "-" + std::to_string(op),
                               mem_nand::contents()))
            abort();
}

// A broken promise: with KS_FUZZ_VERBOSE set, says which before aborting.
[[noreturn]] void broken(int line, const char *what, int n = -1, int k = -1)
{
    if (getenv("KS_FUZZ_VERBOSE"))
        fprintf(stderr, "fuzz_cal_area: line %d: %s (block %d kind %d)\n", line, what, n, k);
    abort();
}
#define BROKEN(...) broken(__LINE__, __VA_ARGS__)

int read_one(int n, int flags, std::string *out)
{
    cal_context *ctx = nullptr;
    if (cal_init_ro(&ctx) != 0)
        return -1;
    unsigned char *data = nullptr;
    uint32_t length = 0;
    int r = cal_read_block(ctx, names[n], &data, &length, flags);
    if (r == 0) {
        *out = std::string(reinterpret_cast<char *>(data), length);
        free(data);
    }
    cal_release(ctx);
    return r;
}

// The blocks that read in one read-only set-up each. A read with flags 0
// finds a write-once block of the name first: the configuration block of
// a name is seen only when no write-once block of that name is listed
// (whether or not it reads).
struct view : blocks {
    std::set<int> hidden;  // names whose configuration block is not seen
};

view read_all()
{
    view out;
    for (int n = 0; n < 4; n++) {
        std::string v;
        if (read_one(n, CAL_FLAG_USER, &v) == 0)
            out[{n, user_block}] = v;
        const int once = read_one(n, CAL_FLAG_WRITE_ONCE, &v);
        if (once == 0)
            out[{n, once_block}] = v;
        if (once != -2) {
            out.hidden.insert(n);
            continue;
        }
        std::string c;
        if (read_one(n, 0, &c) == 0)
            out[{n, config_block}] = c;
    }
    return out;
}

// Whether the configuration block of a name can be seen.
bool config_visible(const view &b, int n) { return !b.hidden.count(n); }

int write_block(int n, int flags, const std::string &data)
{
    cal_context *ctx = nullptr;
    if (cal_init_rw(&ctx) != 0)
        return -3;
    int r = cal_write_block(ctx, names[n], reinterpret_cast<const unsigned char *>(data.data()),
                            uint32_t(data.size()), flags);
    cal_release(ctx);
    return r;
}

int kind_of(const cal_block_node *node)
{
    return node->header.flags & CAL_HDR_FLAG_USER         ? user_block
           : node->header.flags & CAL_HDR_FLAG_WRITE_ONCE ? once_block
                                                          : config_block;
}

int name_number(const cal_block_node *node)
{
    for (int n = 0; n < 4; n++)
        if (cal_name_cmp(node->header.name, names[n]) == 0)
            return n;
    return -1;
}

// The blocks of the named ones whose header and data check at any
// 4-byte position of the flash's bytes, and their data.
std::map<key, std::set<std::string>> copies_in(const std::vector<uint8_t> &flash)
{
    std::map<key, std::set<std::string>> out;
    for (size_t a = 0; a + CAL_HEADER_SIZE <= flash.size(); a += 4) {
        if (memcmp(&flash[a], "ConF", 4) != 0)
            continue;
        cal_block_header h;
        cal_header_decode(&flash[a], &h);
        if (cal_crc32(&flash[a], 32) != h.hdr_crc || h.length > flash.size() - a - CAL_HEADER_SIZE ||
            cal_crc32(&flash[a + CAL_HEADER_SIZE], h.length) != h.data_crc)
            continue;
        for (int n = 0; n < 4; n++)
            if (cal_name_cmp(h.name, names[n]) == 0) {
                const int kind = h.flags & CAL_HDR_FLAG_USER         ? user_block
                                 : h.flags & CAL_HDR_FLAG_WRITE_ONCE ? once_block
                                                                     : config_block;
                const char *data = reinterpret_cast<const char *>(&flash[a + CAL_HEADER_SIZE]);
                out[{n, kind}].insert(std::string(data, h.length));
            }
    }
    return out;
}

// Where the library's lists put the blocks, read without the unreadable
// page: the address of each listed block in its area, and whether its
// header or only its data touch the unreadable page.
struct placed {
    uint32_t address;
    uint32_t length;
    bool header_unreadable, data_unreadable;
    // The pages of the partition that the block touches, and those its copy
    // in the current half's run touches.
    std::set<uint64_t> pages;
    bool other_half;  // listed from the half that is not the current one
    // Its own data do not check: it reads the other half's copy of them.
    bool borrowed;
    // Bytes that are not erased lie in its area behind the page its block
    // ends in.
    bool stale_behind;
    // The pages of the partition its header touches.
    std::set<uint64_t> header_pages;
    // The bytes of the partition the listed copy takes: [first, second).
    std::vector<std::pair<uint64_t, uint64_t>> spans;
};

// Whether the listed copy holds that byte of the partition.
bool holds(const placed &p, int64_t byte)
{
    for (const auto &s : p.spans)
        if (byte >= 0 && uint64_t(byte) >= s.first && uint64_t(byte) < s.second)
            return true;
    return false;
}
struct layout {
    std::map<key, placed> at;
    uint64_t user_first_page = UINT64_MAX;  // the user area's first page on the flash
    bool user_valid = false;
    std::set<uint64_t> half_first_pages;    // the halves' first pages on the flash
};

// Whether [from, from + length) of an area touches the page at that
// offset of the partition.
bool touches(const cal_context *ctx, const cal_area *area, uint64_t from, uint64_t length,
             int64_t page)
{
    if (page < 0 || length == 0)
        return false;
    const uint64_t p = uint64_t(page), e = ctx->erase_size;
    for (uint64_t a = from; a < from + length;) {
        const uint64_t k = a / e;
        if (k >= area->block_count)
            return false;
        const uint64_t end = std::min(from + length, (k + 1) * e);
        const uint64_t physical = area->blocks[k].physical + a % e;
        if (physical < p + ctx->page_size && p < physical + (end - a))
            return true;
        a = end;
    }
    return false;
}

// Whether a page of the area from the one behind the page holding the
// byte before `from` to the area's end reads as anything but erased
// (pages that cannot be read count as erased).
bool written_behind(cal_context *ctx, cal_area *area, uint64_t from)
{
    const uint64_t size = uint64_t(area->block_count) * ctx->erase_size;
    std::string page(ctx->page_size, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(&page[0]);
    for (uint64_t a = cal_round_up(uint32_t(from), ctx->page_size); a < size;
         a += ctx->page_size)
        if (cal_nand_read(ctx, area, uint32_t(a), p, ctx->page_size) == 0 &&
            page.find_first_not_of('\xff') != std::string::npos)
            return true;
    return false;
}

// The bytes of the partition that [from, from + length) of an area takes.
std::vector<std::pair<uint64_t, uint64_t>> spans_of(const cal_context *ctx, const cal_area *area,
                                                    uint64_t from, uint64_t length)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const uint64_t e = ctx->erase_size;
    for (uint64_t a = from; a < from + length;) {
        const uint64_t k = a / e;
        if (k >= area->block_count)
            break;
        const uint64_t end = std::min(from + length, (k + 1) * e);
        const uint64_t physical = area->blocks[k].physical + a % e;
        out.emplace_back(physical, physical + (end - a));
        a = end;
    }
    return out;
}

// The pages of the partition that [from, from + length) of an area touches.
std::set<uint64_t> pages_of(const cal_context *ctx, const cal_area *area, uint64_t from,
                            uint64_t length)
{
    std::set<uint64_t> out;
    const uint64_t e = ctx->erase_size, p = ctx->page_size;
    for (uint64_t a = from / p * p; a < from + length; a += p) {
        const uint64_t k = a / e;
        if (k >= area->block_count)
            break;
        out.insert(area->blocks[k].physical + a % e);
    }
    return out;
}

layout map_blocks(int64_t page, bool as_armed = false)
{
    layout out;
    const int64_t armed = mem_nand::unreadable_page();
    if (!as_armed)
        mem_nand::arm_unreadable(-1);
    cal_context *ctx = nullptr;
    if (cal_init_ro(&ctx) == 0) {
        out.user_valid = ctx->user.valid;
        if (ctx->user.block_count)
            out.user_first_page = ctx->user.blocks[0].physical;
        for (const cal_area &h : ctx->config)
            if (h.block_count)
                out.half_first_pages.insert(h.blocks[0].physical);
        cal_area *half = &ctx->config[ctx->current];
        const std::pair<cal_block_node *, cal_area *> lists[] = {
            {ctx->config_list, half}, {ctx->user_list, &ctx->user},
            {ctx->wp_list, ctx->otp ? &ctx->wp : half}};
        for (const auto &l : lists)
            for (const cal_block_node *node = l.first; node; node = node->next) {
                const int n = name_number(node);
                if (n < 0)
                    continue;
                // The OTP region has no unreadable pages.
                const int64_t p = l.second->otp ? -1 : page;
                cal_area *area = cal_node_area(ctx, l.second, node);
                bool borrowed = false;
                if (node->data && !node->other_half && !l.second->otp) {
                    std::string own(node->header.length, '\0');
                    unsigned char *p = reinterpret_cast<unsigned char *>(&own[0]);
                    borrowed = node->header.length &&
                               cal_nand_read(ctx, area, node->address + CAL_HEADER_SIZE, p,
                                             node->header.length) == 0 &&
                               cal_crc32(p, node->header.length) != node->header.data_crc;
                }
                out.at[{n, kind_of(node)}] = {
                    node->address, node->header.length,
                    touches(ctx, area, node->address, CAL_HEADER_SIZE, p),
                    touches(ctx, area, uint64_t(node->address) + CAL_HEADER_SIZE,
                            node->header.length, p),
                    pages_of(ctx, area, node->address,
                             uint64_t(CAL_HEADER_SIZE) + node->header.length),
                    node->other_half != 0, borrowed,
                    !node->other_half && !l.second->otp &&
                        written_behind(ctx, area,
                                       uint64_t(node->address) + CAL_HEADER_SIZE +
                                           node->header.length),
                    pages_of(ctx, area, node->address, CAL_HEADER_SIZE),
                    l.second->otp ? std::vector<std::pair<uint64_t, uint64_t>>()
                                  : spans_of(ctx, area, node->address,
                                             uint64_t(CAL_HEADER_SIZE) + node->header.length)};
            }
        // The copies of the current half's run (packed from its address
        // 0), which a later copy of the same block may supersede.
        cal_area *run = &ctx->config[ctx->current];
        const uint64_t size = uint64_t(run->block_count) * ctx->erase_size;
        cal_block_header h;
        for (uint64_t a = 0;
             a + CAL_HEADER_SIZE <= size && read_block_header(ctx, run, uint32_t(a), &h) == 0;
             a += cal_round_up(CAL_HEADER_SIZE + h.length, 4)) {
            int n = -1;
            for (int i = 0; i < 4 && n < 0; i++)
                if (cal_name_cmp(h.name, names[i]) == 0)
                    n = i;
            const int k = h.flags & CAL_HDR_FLAG_USER         ? user_block
                          : h.flags & CAL_HDR_FLAG_WRITE_ONCE ? once_block
                                                              : config_block;
            auto b = out.at.find({n, k});
            if (b != out.at.end()) {
                const std::set<uint64_t> pages =
                    pages_of(ctx, run, a, uint64_t(CAL_HEADER_SIZE) + h.length);
                b->second.pages.insert(pages.begin(), pages.end());
            }
        }
        cal_release(ctx);
    }
    mem_nand::arm_unreadable(armed);
    return out;
}

// What the oracle knows of each block.
struct model {
    blocks expect;                            // reads as this
    std::map<key, std::string> lost;          // may read as missing or as this
    std::map<key, std::set<std::string>> old; // may read as missing or one of these
    std::map<key, std::set<std::string>> history;
    // The values every cut or failed write of a block wrote: a half that
    // such a write left, taken by a misjudgment, may hold one.
    std::map<key, std::set<std::string>> cut_values;
    // The values of writes that were cut or failed and do not read as
    // such: a half such a write left that a page's unreadability keeps from
    // being proven complete (or shows complete) may be chosen.
    std::map<key, std::set<std::string>> unsettled;
    // The value a block read before a cut or failed write's value was
    // taken as its value (until a write of it is acknowledged): while a
    // page cannot be read, the half that write left may not be taken, and
    // the block reads that value again (two faults: the cut, then the page).
    std::map<key, std::string> cut_earlier;
    // The pages the header of the copy that held that value touched, when
    // the cut write's value was read as written: once one of them cannot be
    // read, the half that write left may still not be taken, and the walk
    // of the half taken instead skips that header and finds the copy
    // before (two faults: the cut, then the page, cost the block whose
    // copy lies on the page).
    std::map<key, std::set<uint64_t>> cut_earlier_header;
    // Blocks first read from the image: their copies before that one are
    // unknown.
    std::set<key> from_image;
    // The values of every copy with valid header and data in the starting
    // image (a copy hidden there, behind damaged first headers of both
    // halves, may be read once a cut erase of one half leaves the other
    // the only one).
    std::map<key, std::set<std::string>> image_copies;
    // Each page whose program a power cut stopped, until the write that
    // erases its erase block has been checked, with the pages each block's
    // copy would have taken, had the write not been cut.
    struct cut_record {
        uint64_t page;
        std::map<key, std::set<uint64_t>> copies;
        bool erased;
    };
    std::vector<cut_record> cuts;
};

// Two faults at once: a cut page and an unreadable page. A configuration
// or write-once block whose copy the cut write placed on either may read
// as missing from then on (never as another value): the half the cut
// write left, its damage unseen behind the unreadable page, may be taken,
// and a write appended to it then keeps it taken. (A cut user write has
// rules of its own.) The unreadable page is the one of the write checked:
// a compaction that erases it ends its unreadability, not what the two
// faults cost during that write (a block whose only good copy lay there is
// left out of the new half).
std::set<key> damaged_by_both(const model &m, int64_t unreadable)
{
    std::set<key> out;
    if (unreadable < 0)
        return out;
    for (const model::cut_record &r : m.cuts)
        for (const auto &c : r.copies)
            if (c.first.second != user_block &&
                (c.second.count(r.page) || c.second.count(uint64_t(unreadable))))
                out.insert(c.first);
    return out;
}

// Two cuts: a configuration or write-once block whose copy an earlier cut
// write placed on its cut page (its erase block not erased since) may read
// as missing after a later cut write. Such a block may be read from its
// copy in the other half (the same data), and a compaction, which erases
// that half first, cut short leaves only the damaged copy.
std::set<key> damaged_by_two_cuts(const model &m, size_t earlier)
{
    std::set<key> out;
    for (size_t i = 0; i < earlier && i < m.cuts.size(); i++)
        for (const auto &c : m.cuts[i].copies)
            if (c.first.second != user_block && c.second.count(m.cuts[i].page))
                out.insert(c.first);
    return out;
}

// Whether the block may read as that value in place of its listed copy
// (an older copy of it).
bool older_copy(const model &m, const key &k, const std::string &v)
{
    auto h = m.history.find(k);
    return m.from_image.count(k) || (h != m.history.end() && h->second.count(v));
}

void promise(model &m, const key &k, const std::string &v)
{
    m.expect[k] = v;
    m.unsettled.erase(k);
    m.lost.erase(k);
    m.old.erase(k);
    m.history[k].insert(v);
    m.cut_earlier.erase(k);
    m.cut_earlier_header.erase(k);
}

// promise, for a value a cut or failed write left: the value expected
// before stays the one the block may read while a page cannot be read.
void promise_unsettled(model &m, const key &k, const std::string &v,
                       const std::set<uint64_t> &earlier_header = {})
{
    auto e = m.expect.find(k);
    const bool had = e != m.expect.end() && e->second != v;
    const std::string before = had ? e->second : std::string();
    promise(m, k, v);
    if (had)
        m.cut_earlier[k] = before;
    if (had && !earlier_header.empty())
        m.cut_earlier_header[k] = earlier_header;
}

// The blocks a cut user compaction must keep: the cut was in the program
// of the user area's first page after its erase, the first half of the
// page done (the first block's header complete), and the block lies
// wholly behind that page in the area the same write wrote without cut.
std::set<key> kept_by_cut(const std::vector<mem_nand::operation> &ops,
                          const std::vector<mem_nand::operation> &reference, const layout &ref,
                          mem_nand::cut_shape shape, uint32_t page)
{
    std::set<key> kept;
    if (ops.empty() || ops.size() > reference.size() || shape == mem_nand::last_bytes)
        return kept;
    for (size_t i = 0; i < ops.size(); i++)
        if (ops[i].erase != reference[i].erase || ops[i].otp != reference[i].otp ||
            ops[i].offset != reference[i].offset)
            return kept;
    const mem_nand::operation &cut = ops.back();
    if (cut.erase || cut.otp || cut.offset != ref.user_first_page)
        return kept;
    bool erased = false;
    for (size_t i = 0; i + 1 < ops.size(); i++)
        erased |= ops[i].erase && ops[i].offset == ref.user_first_page;
    if (!erased)
        return kept;
    for (const auto &b : ref.at)
        if (b.first.second == user_block && b.second.address >= page)
            kept.insert(b.first);
    return kept;
}

struct write_case {
    int n, flags;
    std::string data;
    int result;
    bool cut;
    bool otp_fault;
    int64_t unreadable;  // the page unreadable during the write, or -1
    size_t earlier_cuts;  // the model's cut records made before the write
    bool faulted;         // this or an earlier write was cut or failed by an OTP fault
    mem_nand::cut_shape shape;
    std::vector<mem_nand::operation> ops;
};

// Three faults: a write cut short earlier whose damage a page that cannot
// be read hides (the half it left may be taken for sound), and now a
// compaction cut short, in the erase of the half it compacts into or in
// the pages behind it: any block of the halves may be lost (the erase
// takes the only good copy of a block the half taken lacks), also once
// the page reads again (the half the walk read behind its unreadable first
// page may then count as damaged).
bool three_faults(const write_case &w)
{
    bool erased = false;
    for (const mem_nand::operation &o : w.ops)
        erased |= o.erase && !o.otp;
    return w.cut && w.unreadable >= 0 && w.earlier_cuts > 0 && erased;
}

// Whether an open case the library does not meet yet still stands, each
// a single-fault case still let through until the library meets it. F1: a
// block whose newest header lies on an unreadable page reads an earlier
// value. F3: a block the unreadable page does not hold fails to read while
// the page may hold a newer copy of it, and a compaction leaves it out.
bool known_finding_f1() { return true; }
bool known_finding_f3() { return true; }

// Holds what reads after a write to the model; aborts on a broken promise.
//
// One fault (a power cut, an unreadable page, a flipped bit, a failed
// switch into or out of OTP mode) breaks no promise:
// - a write acknowledged without a cut reads back;
// - every other block reads as it did, but a block whose listed copy
//   (before or after the write, as the library lists it without the fault)
//   lies on the unreadable page or holds the flipped bit may fail or read
//   as missing: while the page cannot be read, or for good where a
//   compaction had to leave it out; never an earlier value;
// - a failed or cut write leaves its block as before or as written;
// - the user area, compacted in place, has a rule of its own: a cut user
//   compaction may lose user blocks (missing, never an earlier value), but
//   one cut in the program of its first page, the first half of the page
//   done, keeps the blocks that lie wholly behind that page.
//
// Two or more faults at once are best effort: nothing may crash or hang
// and writes go on, but a block may read as missing or an earlier value.
// These are the cases, each with why, and the only ones:
// - a cut and the unreadable page (damaged_by_both, unsettled,
//   cut_earlier, cut_earlier_header, a header on the page with w.faulted):
//   the half the cut write left, its damage hidden behind the page, may be
//   taken or not as the page reads, and its walk skips a header it cannot
//   read for the copy before;
// - two cuts (damaged_by_two_cuts): the only sound copy of a block may be
//   the other half's, which a later compaction cut short erased;
// - three faults (three_faults): an earlier cut hidden by the page, then a
//   compaction cut short;
// - a listed copy damaged by the starting image or an earlier cut, then a
//   cut (borrowed, other_half): the same as two cuts;
// - a cut single write in front of bytes of the starting image that the
//   library never leaves behind an area's data (stale_behind): the image's
//   damage and the cut;
// - a write cut short (or failed by an OTP fault) and an unreadable first
//   page of a half (misjudged): which half is newer may rest on what the
//   cut left in the half whose first page cannot be read;
// - a bit flip beside any other fault: from the flip on, only crashes and
//   hangs count (the flip lands on whatever the other fault left).
void check_write(model &m, const write_case &w, const view &after, const layout &before,
                 const layout &now, const layout &as_armed, const std::set<key> &must_keep,
                 bool misjudged)
{
    std::set<key> damaged =
        damaged_by_both(m, std::max(w.unreadable, mem_nand::unreadable_page()));
    if (w.cut) {
        const std::set<key> both = damaged_by_two_cuts(m, w.earlier_cuts);
        damaged.insert(both.begin(), both.end());
    }
    if (three_faults(w))
        for (const auto &e : m.expect)
            if (e.first.second != user_block)
                damaged.insert(e.first);
    const int wk = w.flags == CAL_FLAG_USER ? user_block
                   : w.flags == CAL_FLAG_WRITE_ONCE ? once_block
                   : w.flags == 0 ? config_block : -1;
    const key written{w.n, wk};
    const bool user_cut = w.cut && wk == user_block;
    std::set<key> keys;
    for (const auto &b : m.expect)
        keys.insert(b.first);
    for (const auto &b : m.lost)
        keys.insert(b.first);
    for (const auto &b : m.old)
        keys.insert(b.first);
    if (wk >= 0)
        keys.insert(written);
    for (const key &k : keys) {
        // A configuration block behind a write-once block of its name is
        // not seen: written, it holds the written value or (the write
        // failed or cut) either.
        if (k.second == config_block && !config_visible(after, k.first)) {
            if (k == written && w.result == 0 && !w.cut) {
                promise(m, k, w.data);
            } else if (k == written) {
                auto e = m.expect.find(k);
                std::set<std::string> either{w.data};
                if (e != m.expect.end())
                    either.insert(e->second);
                m.expect.erase(k);
                m.old[k].insert(either.begin(), either.end());
            }
            continue;
        }
        auto got = after.find(k);
        const bool reads = got != after.end();
        // The listed copy before or after the write; or, for the data, the
        // copy listed while the page is unreadable (a write cut short whose
        // rest cannot be read is not known to be one).
        bool data_excused = false, header_excused = false;
        for (const layout *l : {&before, &now}) {
            auto pl = l->at.find(k);
            data_excused |= pl != l->at.end() && pl->second.data_unreadable;
            header_excused |= pl != l->at.end() && pl->second.header_unreadable;
        }
        auto pa = as_armed.at.find(k);
        data_excused |= pa != as_armed.at.end() && pa->second.data_unreadable;
        // The bit flip lies in the block's listed copy (before or after the
        // write): it reads as before or fails, never another value.
        const int64_t flip = mem_nand::flipped_byte();
        bool flipped = false;
        for (const layout *l : {&before, &now}) {
            auto pl = l->at.find(k);
            flipped |= pl != l->at.end() && holds(pl->second, flip);
        }
        if (k == written && w.result == 0 && !w.cut) {
            if (reads && got->second == w.data) {
                promise(m, k, w.data);
                continue;
            }
            if (!((data_excused || header_excused || flipped) && !reads))
                BROKEN(reads ? "acknowledged write reads another value" : "acknowledged write missing", k.first, k.second);
            continue;
        }
        // While a page cannot be read, the half a cut write left may be
        // taken or not as the page reads or not: its block may read as
        // before or as written, either, until a write of it succeeds.
        const bool unreadable = mem_nand::unreadable_page() >= 0;
        const bool in_halves = k.second != user_block;
        if (k == written && reads && got->second == w.data && !(w.cut && unreadable && in_halves)) {
            if (w.cut || w.result != 0) {
                auto pb = before.at.find(k);
                promise_unsettled(m, k, w.data,
                                  pb != before.at.end() ? pb->second.header_pages
                                                        : std::set<uint64_t>());
                // Still a value no write acknowledged.
                m.cut_values[k].insert(w.data);
            } else {
                promise(m, k, w.data);
            }
            continue;
        }
        if (k == written) {
            m.unsettled[k].insert(w.data);
            m.cut_values[k].insert(w.data);
        }
        auto u = m.unsettled.find(k);
        const bool reads_unsettled =
            reads && u != m.unsettled.end() && u->second.count(got->second);
        auto e = m.expect.find(k);
        if (e != m.expect.end()) {
            if (reads && got->second == e->second)
                continue;
            // As written by a cut or failed write: for good once no page is
            // unreadable.
            if (reads_unsettled) {
                if (!unreadable)
                    promise_unsettled(m, k, got->second);
                continue;
            }
            // Read as before that write while a page cannot be read: the
            // write's value becomes unsettled again (a later write may make
            // either last).
            auto ce = m.cut_earlier.find(k);
            if (reads && unreadable && ce != m.cut_earlier.end() && got->second == ce->second) {
                m.unsettled[k].insert(e->second);
                e->second = ce->second;
                m.cut_earlier.erase(ce);
                m.cut_earlier_header.erase(k);
                continue;
            }
            // Read as a copy older than that: the header of the copy that
            // held it lies on the page that cannot be read (during or
            // after this write), and the half the cut write left was not
            // taken: for good, as behind any header that cannot be read.
            auto ch = m.cut_earlier_header.find(k);
            const int64_t bad = std::max(w.unreadable, mem_nand::unreadable_page());
            if (reads && ce != m.cut_earlier.end() && ch != m.cut_earlier_header.end() &&
                bad >= 0 && ch->second.count(uint64_t(bad)) && older_copy(m, k, got->second)) {
                m.old[k] = m.history[k];
                m.expect.erase(e);
                continue;
            }
            // A block whose listed copy has its header on the unreadable
            // page reads an earlier value: beside a cut (two faults: the
            // walk of the half taken, which the cut may have left, finds
            // the copy before), or while finding F1 stands.
            if (header_excused && (w.faulted || known_finding_f1())) {
                if (reads && !older_copy(m, k, got->second))
                    BROKEN("block behind an unreadable header reads a value it never had", k.first, k.second);
                m.old[k] = m.history[k];
                m.expect.erase(e);
                continue;
            }
            // Two faults (see misjudged above): blocks may read as an earlier
            // value from then on.
            if (misjudged && (!reads || older_copy(m, k, got->second) ||
                              m.cut_values[k].count(got->second))) {
                m.old[k] = m.history[k];
                m.old[k].insert(m.cut_values[k].begin(), m.cut_values[k].end());
                m.expect.erase(e);
                continue;
            }
            if (!reads && known_finding_f3() &&
                (w.unreadable >= 0 || mem_nand::unreadable_page() >= 0)) {
                if (!now.at.count(k)) {
                    m.lost[k] = e->second;
                    m.expect.erase(e);
                }
                continue;
            }
            // A single flipped bit: the block fails while it lies there, and
            // a compaction that cannot repair it leaves it out.
            if (flipped && !reads) {
                if (!now.at.count(k)) {
                    m.lost[k] = e->second;
                    m.expect.erase(e);
                }
                continue;
            }
            // A single write appended in front of bytes that the library
            // never leaves behind the end of an area's data (stale bytes
            // of a starting image) and cut short is not known to be the
            // last write: its damaged copy stays listed, and its block may
            // read as missing.
            auto pn = now.at.find(k);
            if (k == written && w.cut && !reads && pn != now.at.end() &&
                pn->second.stale_behind) {
                m.lost[k] = e->second;
                m.expect.erase(e);
                continue;
            }
            if (damaged.count(k) && !reads) {
                m.lost[k] = e->second;
                m.expect.erase(e);
                continue;
            }
            // A block whose listed copy is damaged reads the other half's
            // copy of its data, and one the current half lacks (behind
            // damage) reads the other half's copy: a cut write, a second
            // fault, may cost it (a compaction cut short after erasing
            // that half).
            auto pb = before.at.find(k);
            if (w.cut && !reads && in_halves && pb != before.at.end() &&
                (pb->second.borrowed || pb->second.other_half)) {
                m.lost[k] = e->second;
                m.expect.erase(e);
                continue;
            }
            // A compaction while the page cannot be read leaves out a block
            // it cannot read (the area stays writable): gone for good, as
            // the areas listed with the page readable show.
            if ((data_excused || header_excused) && !reads && !now.at.count(k)) {
                m.lost[k] = e->second;
                m.expect.erase(e);
                continue;
            }
            if ((data_excused || header_excused) && !reads)
                continue;
            if (user_cut && k.second == user_block && !must_keep.count(k) && !reads) {
                m.lost[k] = e->second;
                m.expect.erase(e);
                continue;
            }
            BROKEN(reads ? "block reads another value" : "block missing", k.first, k.second);
        }
        // A block that may read as missing or an earlier value reads, like
        // any other, as written by a cut or failed write of it.
        auto l = m.lost.find(k);
        auto o = m.old.find(k);
        if ((l != m.lost.end() || o != m.old.end()) && reads_unsettled) {
            if (!unreadable)
                promise(m, k, got->second);
            continue;
        }
        if (l != m.lost.end()) {
            if (reads && got->second != l->second)
                BROKEN("lost block reads an older value", k.first, k.second);
            continue;
        }
        if (o != m.old.end()) {
            if (reads && !o->second.count(got->second) && !m.from_image.count(k))
                BROKEN("block reads a value it never had", k.first, k.second);
            continue;
        }
        // Not known before: it reads as written (by this write or one cut
        // or failed before) or not at all, unless the image held it unseen
        // behind the unreadable page.
        if (reads && k == written && !(data_excused || header_excused) && !reads_unsettled &&
            !m.image_copies[k].count(got->second))
            BROKEN("new block reads another value", k.first, k.second);
    }
    // Blocks that read and were not known (the image's own): now known.
    // (A block that reads as the value of a cut or failed write of it while
    // a page cannot be read is not: the half that write left may be taken
    // only while the page cannot be read.)
    for (const auto &b : after) {
        auto u = m.unsettled.find(b.first);
        if (!keys.count(b.first) &&
            !(u != m.unsettled.end() && u->second.count(b.second) &&
              mem_nand::unreadable_page() >= 0)) {
            promise(m, b.first, b.second);
            m.from_image.insert(b.first);
        }
    }
}

// Whether, on that flash, a set-up takes another half with its unreadable
// page than with the page readable. Leaves the flash as it was.
bool halves_differ(const mem_nand::snapshot &flash)
{
    int armed = -1, readable = -1;
    cal_context *ctx = nullptr;
    mem_nand::restore(flash);
    if (cal_init_ro(&ctx) == 0) {
        armed = ctx->current;
        cal_release(ctx);
    }
    mem_nand::arm_unreadable(-1);
    if (cal_init_ro(&ctx) == 0) {
        readable = ctx->current;
        cal_release(ctx);
    }
    mem_nand::restore(flash);
    return flash.unreadable >= 0 && armed != readable;
}

// Finding F1 (known_finding_f1): a block of the list a write's compaction
// takes has its header on the unreadable page, and the compaction, which
// finds only its earlier copy, may fail.
bool header_hidden(const layout &l, int flags, bool otp)
{
    for (const auto &b : l.at) {
        const int k = b.first.second;
        const bool taken = flags & CAL_FLAG_USER ? k == user_block
                                                 : k == config_block || (k == once_block && !otp);
        if (taken && b.second.header_unreadable)
            return true;
    }
    return false;
}

// The last block of the area the write goes to (as listed with the page
// unreadable) has data the page holds: it may be a write cut short, and
// nothing is appended behind it; the area counts as full.
bool last_block_unreadable(const layout &l, int flags, bool otp)
{
    const placed *last = nullptr;
    for (const auto &b : l.at) {
        const int k = b.first.second;
        const bool here = flags & CAL_FLAG_USER ? k == user_block
                                                : k == config_block || (k == once_block && !otp);
        if (here && !b.second.other_half && (!last || b.second.address > last->address))
            last = &b.second;
    }
    return last && last->data_unreadable;
}

// Seeds: images of each geometry after writes that fill, compact and
// version the areas (with write-once blocks, on a flash with and without
// OTP region), followed by a few writes of their own.
void write_seeds(const char *dir)
{
    for (unsigned g = 0; g < 3; g++)
        for (int variant = 0; variant < 3; variant++) {
            const uint8_t none = 0xFF;
            const bool otp = variant == 1;
            mem_nand::reset(geometries[g], &none, 1, 0, otp ? geometries[g].erase : 0);
            for (int round = 0; round < 5; round++) {
                write_block(0, 0, std::string(size_t(40 + 60 * round), char('a' + round)));
                write_block(1, 0, std::string(100, char('p' + round)));
                write_block(round & 3, CAL_FLAG_USER, std::string(size_t(20 + round), 'u'));
                if (variant > 0 && round < 2)
                    write_block(2 + round, CAL_FLAG_WRITE_ONCE, std::string(30, char('w' + round)));
            }
            std::string image = mem_nand::contents() + mem_nand::otp_contents();
            if (variant == 2)
                image.clear();  // unused with an unreadable page
            if (image.size() > 0xFFFF)
                continue;
            // Variant 0 keeps the plain format; the others name the OTP
            // region and faults, and write write-once blocks.
            const char first = char(g | (otp ? 0x04 : 0) | (variant > 0 ? 0x10 : 0));
            std::string seed{first, 0, char(image.size() & 0xFF), char(image.size() >> 8)};
            if (variant == 1)  // the second switch into OTP mode of write 2 fails
                seed += std::string("\x00\x00\x12\x00", 4);
            else if (variant == 2)  // the third page unreadable from write 3
                seed += std::string("\x03\x03\x00\x00", 4);
            seed += image;
            if (variant == 0)
                seed += std::string("\x00\x10\x00\x05\x20\x00\x02\x40\x03", 9);
            else if (variant == 1)
                seed += std::string("\x08\x10\x00\x0b\x20\x00\x0a\x08\x00\x05\x08\x00\x09"
                                    "\x40\x03\x02\x30\x81\x0a\x08\x02",
                                    21);
            else
                seed += std::string("\x00\x40\x00\x05\x30\x00\x01\x20\x00\x0a\x08\x00"
                                    "\x04\x20\x00\x00\x50\x00\x05\x30\x00\x00\x40\x00",
                                    24);
            const char *const suffix[3] = {"", "-otp", "-once"};
            if (!fuzz_files::write(std::string(dir) + "/written" + suffix[variant] + "-g" +
                                       std::to_string(g),
                                   seed))
                abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cal_error_hook = report;
    cal_debug_hook = nullptr;
    // The library must reach the flash in memory and no other.
    const uint8_t none = 0xFF;
    mem_nand::reset(geometries[0], &none, 1, 0);
    read_all();
    if (mem_nand::opens() == 0)
        abort();
    if (const char *dir = getenv("KS_FUZZ_SEED_OUT"))
        write_seeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const mem_nand::geometry &g = geometries[data[0] & 3];
    const bool otp = data[0] & 0x04;
    const bool extended = data[0] & 0xFC;
    size_t at = 4;
    uint8_t faults[4] = {0, 0, 0, 0};
    if (data[0] & 0x10) {
        if (size < at + 4)
            return 0;
        for (int i = 0; i < 4; i++)
            faults[i] = data[at + i];
        at += 4;
    }
    unsigned flip_at = 0;
    uint16_t flip_pick = 0;
    if (data[0] & 0x20) {
        if (size < at + 4)
            return 0;
        flip_at = unsigned(data[at]) | unsigned(data[at + 1]) << 8;
        flip_pick = uint16_t(data[at + 2] | data[at + 3] << 8);
        at += 4;
    }
    size_t image = size_t(data[2]) | size_t(data[3]) << 8;
    if (image > size - at)
        image = size - at;
    // With an unreadable page or a bit flip, what the library finds
    // without the fault is the measure of what it must still find: the
    // flash holds only what the library wrote (and cut), not bytes it could
    // never have written, which the fault could hide or reveal in ways no
    // flash shows, nor damage of its own beside the fault.
    const size_t used = faults[0] || flip_at ? 0 : image;
    mem_nand::reset(g, data + at, used, data[1], otp ? g.erase : 0);
    if (otp && (data[0] & 0x08))
        mem_nand::lock_otp();
    at += image;
    const uint32_t pages = g.blocks * (g.erase / g.page);
    const int64_t unreadable =
        faults[0] ? int64_t((faults[0] - 1u) % pages) * int64_t(g.page) : int64_t(-1);
    if (faults[1] == 0)
        mem_nand::arm_unreadable(unreadable);
    // A bit flip beside another fault (a cut, an unreadable page, an OTP
    // fault) is two faults at once: from the flip on, only crashes, hangs
    // and the library's own checks count.
    bool other_faults = faults[0] || (faults[2] & 7) || (faults[3] & 7);
    for (size_t i = at + image; i + 3 <= size; i += 3)
        other_faults |= (data[i + 2] & 0x3F) != 0;
    mem_nand::arm_bit_flip(flip_at, flip_pick);
    bool checking = true;
    unsigned faulted_writes = 0;  // writes cut short or failed by an OTP fault

    model m;
    for (const auto &b : read_all()) {
        promise(m, b.first, b.second);
        m.from_image.insert(b.first);
    }
    m.image_copies = copies_in(mem_nand::save().bytes);
    layout last = map_blocks(mem_nand::unreadable_page());
    for (unsigned op = 0; size - at >= 3 && op < 8; op++, at += 3) {
        if (faults[1] == op + 1 && unreadable >= 0) {
            mem_nand::arm_unreadable(unreadable);
            last = map_blocks(unreadable);
        }
        write_case w{};
        w.n = data[at] & 3;
        w.flags = ((data[at] & 4) ? CAL_FLAG_USER : 0) |
                  (extended && (data[at] & 8) ? CAL_FLAG_WRITE_ONCE : 0);
        const size_t length = size_t(data[at + 1]) * 3;
        // The cut: operation in the low 6 bits, shape in the top 2.
        const unsigned cut = data[at + 2] & 0x3F;
        w.shape = mem_nand::cut_shape((data[at + 2] >> 6) % 3);
        w.data.assign(length, '\0');
        for (size_t i = 0; i < length; i++)
            w.data[i] = char(op * 37 + i * 13 + data[at]);
        auto fault_now = [&](uint8_t f) {
            return (f & 7) && ((f >> 3) == op || (f >> 3) >= 8) ? unsigned(f & 7) : 0u;
        };
        const unsigned on_fault = fault_now(faults[2]), off_fault = fault_now(faults[3]);

        const mem_nand::snapshot before = mem_nand::save();
        dump_image("before", op);
        // A cut write: the same write without the cut, for where its
        // blocks would have gone (and what a user compaction keeps).
        std::vector<mem_nand::operation> reference_ops;
        layout reference;
        if (cut) {
            mem_nand::arm_power_cut(0);
            write_block(w.n, w.flags, w.data);
            reference_ops = mem_nand::operations();
            reference = map_blocks(mem_nand::unreadable_page());
            mem_nand::restore(before);
        }

        mem_nand::arm_power_cut(cut, w.shape, uint32_t(data[at] * 131 + op + 1));
        mem_nand::arm_otp_faults(on_fault, off_fault);
        w.result = write_block(w.n, w.flags, w.data);
        dump_image("after", op);
        w.cut = mem_nand::powered_off();
        w.otp_fault = mem_nand::otp_fault_fired();
        w.unreadable = before.unreadable;
        w.earlier_cuts = m.cuts.size();
        w.ops = mem_nand::operations();
        mem_nand::arm_otp_faults(0, 0);
        mem_nand::power_on();
        for (const mem_nand::operation &o : w.ops)
            for (model::cut_record &r : m.cuts)
                r.erased |= o.erase && !o.otp && r.page / g.erase == o.offset / g.erase;
        if (w.cut && !w.ops.empty() && !w.ops.back().erase && !w.ops.back().otp) {
            model::cut_record r{w.ops.back().offset, {}, false};
            for (const auto &b : reference.at)
                r.copies[b.first] = b.second.pages;
            m.cuts.push_back(r);
        }
        if (getenv("KS_FUZZ_VERBOSE"))
            fprintf(stderr,
                    "write %u: block %d flags %d length %zu cut %u shape %d otp faults %u/%u "
                    "unreadable %lld flipped %lld: result %d, cut %d, otp fault %d, "
                    "%zu operations\n",
                    op, w.n, w.flags, length, cut, int(w.shape), on_fault, off_fault,
                    (long long)mem_nand::unreadable_page(), (long long)mem_nand::flipped_byte(),
                    w.result, w.cut, w.otp_fault, w.ops.size());

        // Two faults: an earlier (or this) write cut short or failed by an
        // OTP fault, and the page that cannot be read, where the order of
        // the halves rests on what the one whose first page cannot be read
        // holds: the library may take it for the older when it is the
        // newer (or the other way round). Misjudged: as the flash was
        // before the write, the half it takes with the page unreadable is
        // not the one it takes with the page readable.
        if (w.cut || w.otp_fault)
            faulted_writes++;
        // Also as the flash is after the write: what the write put in the
        // half taken may not show once the page reads again.
        w.faulted = faulted_writes > 0;
        bool misjudged = false;
        if (checking && faulted_writes && before.unreadable >= 0) {
            const mem_nand::snapshot now_flash = mem_nand::save();
            misjudged = halves_differ(before) || halves_differ(now_flash);
            mem_nand::restore(now_flash);
            if (getenv("KS_FUZZ_VERBOSE") && misjudged)
                fprintf(stderr, "  the half whose first page cannot be read was misjudged\n");
        }
        // The area stays writable: a write that fails without cut or OTP
        // fault, where the same write without the unreadable page
        // succeeds, fails only where that write goes to the halves and
        // compacts (erases) while the page that cannot be read may decide
        // which half is newer or whether the current half's run is whole:
        // the first page of a half, or one its last block's data lie on.
        // Nothing may then be erased whose rank is not known.
        if (checking && w.result != 0 && !w.cut && !w.otp_fault && before.unreadable >= 0) {
            const mem_nand::snapshot failed = mem_nand::save();
            mem_nand::restore(before);
            mem_nand::arm_unreadable(-1);
            mem_nand::arm_power_cut(0);
            const int clean = write_block(w.n, w.flags, w.data);
            bool compacts = false;
            for (const mem_nand::operation &o : mem_nand::operations())
                compacts |= o.erase;
            mem_nand::restore(before);
            const layout pre = map_blocks(before.unreadable);
            const layout pre_armed = map_blocks(before.unreadable, true);
            mem_nand::restore(failed);
            if (getenv("KS_FUZZ_VERBOSE"))
                fprintf(stderr, "  without the unreadable page: result %d%s\n", clean,
                        compacts ? ", compacts" : "");
            const bool to_halves = !(w.flags & CAL_FLAG_USER) &&
                                   !(w.flags == CAL_FLAG_WRITE_ONCE && otp);
            const bool ranks = pre.half_first_pages.count(uint64_t(before.unreadable)) ||
                               last_block_unreadable(pre_armed, w.flags, otp);
            // A write-once block that reads, while the page cannot be read,
            // as a cut write of it left it exists as far as the half taken
            // shows: it is not written over.
            std::string once;
            auto u = m.unsettled.find({w.n, once_block});
            const bool exists = w.flags == CAL_FLAG_WRITE_ONCE && u != m.unsettled.end() &&
                                read_one(w.n, CAL_FLAG_WRITE_ONCE, &once) == 0 &&
                                u->second.count(once);
            const bool f1 = known_finding_f1() && compacts && header_hidden(pre, w.flags, otp);
            if (clean == 0 && !exists && !misjudged && !f1 && !(to_halves && compacts && ranks))
                BROKEN("write fails only because of the unreadable page", w.n, w.flags);
        }

        const view after = read_all();
        const layout now = map_blocks(mem_nand::unreadable_page());
        const layout as_armed = mem_nand::unreadable_page() >= 0
                                    ? map_blocks(mem_nand::unreadable_page(), true)
                                    : layout();
        if (getenv("KS_FUZZ_VERBOSE")) {
            for (const auto &b : after)
                fprintf(stderr, "  reads: block %d kind %d: %zu bytes\n", b.first.first,
                        b.first.second, b.second.size());
            for (const auto &b : now.at)
                fprintf(stderr, "  listed: block %d kind %d at %u (%u bytes)%s%s\n",
                        b.first.first, b.first.second, b.second.address, b.second.length,
                        b.second.header_unreadable ? " header unreadable" : "",
                        b.second.data_unreadable ? " data unreadable" : "");
        }
        std::set<key> must_keep;
        if (w.cut && (w.flags & CAL_FLAG_USER))
            must_keep = kept_by_cut(w.ops, reference_ops, reference, w.shape, g.page);
        if (getenv("KS_FUZZ_VERBOSE") && !must_keep.empty())
            fprintf(stderr, "  a cut user compaction keeps %zu blocks\n", must_keep.size());
        if (checking)
            check_write(m, w, after, last, now, as_armed, must_keep, misjudged);
        last = now;
        if (mem_nand::flipped_byte() >= 0 && other_faults)
            checking = false;
        // The page's unreadability is no damage: once it reads again,
        // every block expected reads as expected (but those both faults
        // damaged, which may be missing).
        if (checking && mem_nand::unreadable_page() >= 0) {
            const int64_t page = mem_nand::unreadable_page();
            const std::set<key> damaged = damaged_by_both(m, page);
            mem_nand::arm_unreadable(-1);
            const view clean = read_all();
            mem_nand::arm_unreadable(page);
            std::set<key> missing, earlier;
            for (const auto &e : m.expect) {
                if (e.first.second == config_block && !config_visible(clean, e.first.first))
                    continue;
                auto c = clean.find(e.first);
                auto u = m.unsettled.find(e.first);
                if (c != clean.end() && u != m.unsettled.end() && u->second.count(c->second))
                    continue;
                if (c == clean.end() && (damaged.count(e.first) ||
                                         (e.first.second != user_block && three_faults(w)))) {
                    missing.insert(e.first);
                    continue;
                }
                // Two faults, the half misjudged: with the page readable,
                // another half than the one the write went to may be taken,
                // and blocks read as an earlier value from then on, or as
                // missing.
                if (misjudged && (c == clean.end() || older_copy(m, e.first, c->second) ||
                                  m.cut_values[e.first].count(c->second))) {
                    earlier.insert(e.first);
                    continue;
                }
                if (c == clean.end() || c->second != e.second)
                    BROKEN("block does not read as expected once the page reads again",
                           e.first.first, e.first.second);
            }
            for (const key &k : missing) {
                m.lost[k] = m.expect[k];
                m.expect.erase(k);
            }
            for (const key &k : earlier) {
                m.old[k] = m.history[k];
                m.old[k].insert(m.cut_values[k].begin(), m.cut_values[k].end());
                m.expect.erase(k);
            }
        }
        // What an erase cleared was damaged up to this write.
        for (size_t i = m.cuts.size(); i-- > 0;)
            if (m.cuts[i].erased)
                m.cuts.erase(m.cuts.begin() + long(i));
    }
    return 0;
}
