// The kernel integrity module: its securityfs files take what the boot
// program writes and keep every open, write and close in one ordered log
// of the boot (run/keepstone). Malformed writes are refused with EINVAL.
//
// Faults (state file "faults"):
//   keepstone.FILE.open[=ERRNO]   the open is refused (default EPERM)
//   keepstone.FILE.write_fail=N   the N-th write of the boot to FILE fails with EINVAL
//   keepstone.FILE.short          writes to FILE take one byte less than given
//   keepstone.FILE.close[=ERRNO]  the close reports an error (default EIO)
#include "sim/models/keepstone.h"

#include "sim/model.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ks_sim {

namespace {

// Every path the model serves is this prefix followed by exactly one of these names, and that last
// component is the FILE used in the log records and in the fault names.
const char *const dir = "/sys/kernel/security/keepstone/";
const char *const files[] = {"hashlist", "modlist", "flush", "enforce", "enabled", "devorig"};

// Appends one record to run/keepstone: the op letter, the file name, a NUL, then the data exactly
// as given, which may itself hold NULs or newlines. read_keepstone_log splits a record at its
// first NUL, which works because no served file name holds one. Gives what append_record gives,
// negative on failure.
int log_event(char op, const std::string &file, const std::string &data)
{
    std::string rec(1, op);
    rec += file;
    rec += '\0';
    rec += data;
    return append_record(run_path("keepstone"), rec.data(), rec.size());
}


// Parses the text part of a hash record: " %d %d %d %d %d %ld %d" then
// " %ld %ld" per credential. Gives the numbers, or false.
bool parse_numbers(const std::string &text, std::vector<long long> &nums)
{
    // Each number must follow exactly one space and may have a leading minus: "1 2" or " 1  2"
    // fails. Example: " 0 0 0 0 0 0 1 5 6" gives nine numbers, the seventh is 1, and 7 + 2 * 1 =
    // 9, so it is accepted. Empty text gives no numbers and fails.
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != ' ')
            return false;
        pos++;
        size_t start = pos;
        if (pos < text.size() && text[pos] == '-')
            pos++;
        size_t digits = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            pos++;
        if (pos == digits)
            return false;
        nums.push_back(std::strtoll(text.c_str() + start, nullptr, 10));
    }
    if (nums.size() < 7)
        return false;
    long long creds = nums[6];
    return creds >= 0 && nums.size() == 7 + 2 * size_t(creds);
}

// A record of type 's' or 't' carries 20 raw bytes after its letter, so its text starts at 21; the
// other types start at 1. An 's' record therefore needs at least 23 bytes: the letter, 20 bytes,
// NUL and newline. why must not be null because it is written on every failure; text is filled
// only for a valid record and only when given.
bool valid_hash_record(const std::string &d, std::string *why, std::string *text)
{
    if (d.size() < 3) {
        *why = "record too short";
        return false;
    }
    char type = d[0];
    size_t start;
    if (type == 's' || type == 't')
        start = 21;
    else if (type == 'x' || type == 'd' || type == 'p')
        start = 1;
    else {
        *why = "unknown type letter";
        return false;
    }
    if (d.size() < start + 2 || d[d.size() - 2] != '\0' || d[d.size() - 1] != '\n') {
        *why = "record does not end in NUL and newline";
        return false;
    }
    std::string t = d.substr(start, d.size() - start - 2);
    std::vector<long long> nums;
    // The text between the header and the final NUL may hold no other NUL, and it must then parse
    // as the numbers described above.
    if (t.find('\0') != std::string::npos || !parse_numbers(t, nums)) {
        *why = "malformed numbers";
        return false;
    }
    if (text)
        *text = t;
    return true;
}

// One open of a keepstone file, holding only its name. Reads always give 0 bytes and seeks report
// 0 without moving anything.
class keepstone_file : public open_file {
public:
    explicit keepstone_file(std::string name) : name_(std::move(name)) {}

    ssize_t read(void *, size_t) override { return 0; }

    ssize_t write(const void *buf, size_t len) override
    {
        std::string data(static_cast<const char *>(buf), len);
        // The counter counts every write attempt of the boot to this file, refused ones included.
        // With write_fail=3 the third call fails even when an earlier one was refused for bad
        // data.
        long n = bump_counter("keepstone." + name_ + ".write");
        long nth = fault("keepstone." + name_ + ".write_fail");
        std::string why;
        // A refused write is logged as 'X' with the full data so the kernel command can show it.
        // The caller gets EINVAL, or the logging error when the log cannot be appended.
        if ((nth > 0 && n == nth) || !keepstone_valid(name_, data, &why)) {
            int r = log_event('X', name_, data);
            return r < 0 ? r : -EINVAL;
        }
        // Validation used the full data. The short fault then drops the last byte, so the log and
        // the returned count both show one byte less. A one-byte write is kept whole: "1" written
        // to flush stays 1 byte.
        if (fault("keepstone." + name_ + ".short") && len > 1) {
            data.pop_back();
            len--;
        }
        // What the module could not keep, it did not take.
        int r = log_event('W', name_, data);
        return r < 0 ? r : ssize_t(len);
    }

    off_t lseek(off_t, int) override { return 0; }

    int close() override
    {
        // A bare fault reads as 1 and stands for EIO; any other value is used as the errno. The
        // result is logged in decimal, "0" or "-5", and an injected error is returned in
        // preference to a logging error.
        long err = fault("keepstone." + name_ + ".close");
        int r = err ? -int(err == 1 ? EIO : err) : 0;
        int l = log_event('C', name_, std::to_string(r));
        return r < 0 ? r : l;
    }

private:
    std::string name_;
};

class keepstone_model : public model {
public:
    const char *name() const override { return "keepstone"; }

    bool serves(std::string_view path) const override
    {
        // The rest must equal a name exactly, so the directory itself or "flush/x" is not served.
        if (path.compare(0, std::strlen(dir), dir) != 0)
            return false;
        std::string_view rest = path.substr(std::strlen(dir));
        for (const char *f : files)
            if (rest == f)
                return true;
        return false;
    }

    std::unique_ptr<open_file> open(const std::string &path, int flags, mode_t) override
    {
        std::string file = path.substr(std::strlen(dir));
        // The placeholder check comes before the open fault and before any logging, so a missing
        // file gives ENOENT and leaves no record.
        if (!placeholder_exists(path)) {
            errno = ENOENT;
            return nullptr;
        }
        // The open fault's value becomes errno as it is. A refused open is logged 'R' and a
        // successful one 'O', each with the flags in decimal. A failed append of the 'O' record
        // makes the open fail with that error.
        if (long err = fault("keepstone." + file + ".open")) {
            log_event('R', file, std::to_string(flags));
            errno = int(err);
            return nullptr;
        }
        if (int r = log_event('O', file, std::to_string(flags)); r < 0) {
            errno = -r;
            return nullptr;
        }
        return std::make_unique<keepstone_file>(file);
    }
};

model_registration<keepstone_model> registration;

// Turns the logged decimal flags back into names. Any access mode other than read-only or
// write-only prints as O_RDWR, and of the other bits only CREAT, TRUNC and APPEND are shown.
std::string flags_text(const std::string &decimal)
{
    int flags = std::atoi(decimal.c_str());
    std::string s;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: s = "O_RDONLY"; break;
    case O_WRONLY: s = "O_WRONLY"; break;
    default: s = "O_RDWR"; break;
    }
    if (flags & O_CREAT)
        s += "|O_CREAT";
    if (flags & O_TRUNC)
        s += "|O_TRUNC";
    if (flags & O_APPEND)
        s += "|O_APPEND";
    return s;
}

// A newline becomes "\n", other bytes below 0x20 or from 0x7f up become \xNN (NUL gives "\x00",
// 0xff gives "\xff"), and the rest are copied unchanged.
std::string printable(const std::string &d)
{
    std::string s;
    for (unsigned char c : d) {
        if (c == '\n')
            s += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else
            s += char(c);
    }
    return s;
}

// An optional first argument names another log file to read. The command prints one line per event
// and then counts only accepted writes, so refused 'X' writes are left out of the totals. It
// returns 1 when the log cannot be read.
int kernel_command(const std::vector<std::string> &args, FILE *out)
{
    std::vector<keepstone_event> events;
    int r = read_keepstone_log(events, args.empty() ? "" : args[0]);
    if (r < 0) {
        std::fprintf(out, "cannot read the module's log: %s\n", std::strerror(-r));
        return 1;
    }
    size_t records = 0, modules = 0;
    for (const auto &e : events) {
        std::fprintf(out, "%s\n", keepstone_describe(e).c_str());
        if (e.op == 'W' && e.file == "hashlist")
            records++;
        if (e.op == 'W' && e.file == "modlist")
            modules++;
    }
    std::fprintf(out, "keepstone: %zu hashlist records, %zu module hashes\n", records, modules);
    return 0;
}

const command_registration kernel_registered(
    "kernel", "what the integrity module received in this boot, decoded", kernel_command);

}  // namespace

// Replaces the contents of out. An empty file name reads this boot's log. A record without a NUL
// stops the read with -EBADMSG and leaves the records before it in out.
int read_keepstone_log(std::vector<keepstone_event> &out, const std::string &file)
{
    out.clear();
    std::vector<std::string> recs;
    int r = read_records(file.empty() ? run_path("keepstone") : file, recs);
    if (r < 0)
        return r;
    for (const auto &rec : recs) {
        size_t nul = rec.find('\0');
        if (rec.empty() || nul == std::string::npos)
            return -EBADMSG;
        out.push_back({rec[0], rec.substr(1, nul - 1), rec.substr(nul + 1)});
    }
    return 0;
}

bool keepstone_valid(const std::string &file, const std::string &data, std::string *why)
{
    // why may be null, so dummy stands in and every branch can set a reason unconditionally.
    std::string dummy;
    if (!why)
        why = &dummy;
    if (file == "hashlist")
        return valid_hash_record(data, why, nullptr);
    if (file == "modlist") {
        // A module hash is exactly 20 bytes of any value.
        if (data.size() != 20)
            *why = "a module hash is 20 bytes";
        return data.size() == 20;
    }
    if (file == "flush") {
        // Only the single byte "1" is accepted, with no newline.
        if (data != "1")
            *why = "flush takes the single character 1";
        return data == "1";
    }
    if (file == "enforce" || file == "enabled") {
        // A mask is one or more lowercase hex digits followed by one newline: "ff\n" passes, while
        // "FF\n", "\n" and "ff" fail.
        bool ok = data.size() >= 2 && data.back() == '\n';
        for (size_t i = 0; ok && i + 1 < data.size(); i++)
            ok = (data[i] >= '0' && data[i] <= '9') || (data[i] >= 'a' && data[i] <= 'f');
        if (!ok)
            *why = "a mask is lowercase hex and a newline";
        return ok;
    }
    if (file == "devorig") {
        // An optional minus is followed by at least one digit, so "-" alone fails, and so does
        // "12\n".
        size_t i = (!data.empty() && data[0] == '-') ? 1 : 0;
        bool ok = data.size() > i;
        for (; ok && i < data.size(); i++)
            ok = data[i] >= '0' && data[i] <= '9';
        if (!ok)
            *why = "the developer origin is a decimal number without newline";
        return ok;
    }
    *why = "unknown file";
    return false;
}

std::vector<std::string> keepstone_writes(const std::vector<keepstone_event> &events,
                                          const std::string &file)
{
    // Collects the data of accepted writes to file, in log order. Refused writes are left out, and
    // shortened writes appear as they were kept.
    std::vector<std::string> out;
    for (const keepstone_event &e : events)
        if (e.op == 'W' && e.file == file)
            out.push_back(e.data);
    return out;
}

std::string keepstone_describe(const keepstone_event &e)
{
    // 'W' and any other op letter fall through to the write formatting below.
    switch (e.op) {
    case 'O':
        return "open    " + e.file + " " + flags_text(e.data);
    case 'C':
        // A close that returned 0 shows nothing more; data "-5" gives "close   flush -> -5".
        return "close   " + e.file + (e.data == "0" ? "" : " -> " + e.data);
    case 'R':
        return "REFUSED open " + e.file + " " + flags_text(e.data);
    case 'X':
        return "REFUSED " + e.file + " " + printable(e.data);
    default:
        break;
    }
    std::string s = "write   " + e.file + " ";
    if (e.file == "hashlist") {
        std::string why, text;
        // A logged hashlist write can fail this check, for example when the short fault took its
        // final newline. The reason and the raw bytes are then shown.
        if (!valid_hash_record(e.data, &why, &text))
            return s + "(" + why + ") " + printable(e.data);
        if (e.data[0] == 's' || e.data[0] == 't')
            return s + e.data[0] + " " + hex_text(e.data.substr(1, 20)) + text;
        return s + e.data[0] + text;
    }
    if (e.file == "modlist")
        return s + hex_text(e.data);
    return s + printable(e.data);
}

std::string hex_text(const std::string &bytes)
{
    // Two lowercase hex digits per byte, high nibble first: byte 0xab gives "ab", so 20 bytes give
    // 40 characters.
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace ks_sim
