// The simulated credentials module (see creds.h).
#include "sim/models/creds.h"

#include "creds/creds.h"
#include "sim/model.h"
#include "sim/models/restok_tokens.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ks_sim {

namespace {

// Entry type under which kernel-defined "AID::" names are kept in the names state; a name's value
// is its position among names of this type, counting from 1.
constexpr int TYPE_AID = 4;
// Type of the filler entries that the "creds.pad" and "creds.broken" faults add to an answer.
constexpr uint32_t TYPE_PAD = 0x7FFF;
constexpr size_t MAX_TEXT = 4096;
constexpr int MAX_ROOM = 1 << 20;

// Capability names indexed by capability number 0 to 33; "CAP::" text converts to and from these
// indices.
const char *const cap_names[34] = {
    "chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid",
    "setuid", "setpcap", "linux_immutable", "net_bind_service", "net_broadcast",
    "net_admin", "net_raw", "ipc_lock", "ipc_owner", "sys_module", "sys_rawio",
    "sys_chroot", "sys_ptrace", "sys_pacct", "sys_admin", "sys_boot", "sys_nice",
    "sys_resource", "sys_time", "sys_tty_config", "mknod", "lease", "audit_write",
    "audit_control", "setfcap", "mac_override", "mac_admin",
};

// Entry header word: value count in the upper 16 bits, type in the lower 16, e.g. header(3, 2) =
// 0x00020003.
uint32_t header(uint32_t type, uint32_t count) { return (count << 16) | (type & 0xFFFF); }

std::string hex_command(unsigned long request)
{
    char t[16];
    std::snprintf(t, sizeof t, "0x%lX", request);
    return t;
}

// Appends "text = answer" as one record to the given run file.
void record(const char *file, const std::string &text, long answer)
{
    std::string rec = text + " = " + std::to_string(answer);
    append_record(run_path(file), rec.data(), rec.size());
}

// Index of the first entry of a type in words, or words.size().
size_t find_entry(const std::vector<uint32_t> &w, uint32_t type)
{
    // Walks entry by entry, skipping each header and its count values; if a header's count runs
    // past the end, the walk stops and the size is returned.
    size_t i = 0;
    while (i < w.size()) {
        if ((w[i] & 0xFFFF) == type)
            return i;
        i += 1 + (w[i] >> 16);
    }
    return w.size();
}

// The process's own credentials as the kernel first sees them.
bool base_words(pid_t pid, std::vector<uint32_t> &w)
{
    uint32_t uid = 0, gid = 0;
    std::vector<uint32_t> groups;
    uint64_t caps = 0;
    // For the caller itself, the ids come straight from the system calls, so they are the
    // effective ids and the effective capability set.
    if (pid == getpid()) {
        uid = geteuid();
        gid = getegid();
        // A first getgroups call with size 0 yields the count; if it fails, the process is given
        // no groups.
        int n = getgroups(0, nullptr);
        std::vector<gid_t> g(n > 0 ? size_t(n) : 0);
        n = n > 0 ? getgroups(n, g.data()) : 0;
        for (int i = 0; i < n; i++)
            groups.push_back(g[size_t(i)]);
        // With a version 3 header, capget fills two 32-bit halves; data[1] holds capabilities 32
        // to 63.
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &hdr, data) == 0)
            caps = uint64_t(data[0].effective) | (uint64_t(data[1].effective) << 32);
    } else {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        if (!in)
            return false;
        bool got_uid = false, got_gid = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            unsigned long a, b;
            // "Uid:" and "Gid:" lines list real, effective, saved and filesystem ids; b is the
            // second field, the effective one.
            if (key == "Uid:" && fields >> a >> b) {
                uid = uint32_t(b);
                got_uid = true;
            } else if (key == "Gid:" && fields >> a >> b) {
                gid = uint32_t(b);
                got_gid = true;
            } else if (key == "Groups:") {
                while (fields >> a)
                    groups.push_back(uint32_t(a));
            } else if (key == "CapEff:") {
                std::string hex;
                fields >> hex;
                // CapEff is the 64-bit effective capability mask in hex.
                caps = std::strtoull(hex.c_str(), nullptr, 16);
            }
        }
        // A status file lacking a Uid or Gid line counts as no readable process.
        if (!got_uid || !got_gid)
            return false;
    }
    // Fixed layout: uid as type 1, gid as type 2, groups as type 3, then capabilities as type 0
    // with the low word first. For uid 1000, gid 1000, no groups and no capabilities this gives
    // {0x10001, 1000, 0x10002, 1000, 0x3, 0x20000, 0, 0}.
    w = {header(1, 1), uid, header(2, 1), gid, header(3, uint32_t(groups.size()))};
    w.insert(w.end(), groups.begin(), groups.end());
    w.insert(w.end(), {header(0, 2), uint32_t(caps), uint32_t(caps >> 32)});
    return true;
}

// Each word gets a leading space, which separates the pid from the words in the records
// creds_store_task writes.
std::string words_text(const std::vector<uint32_t> &w)
{
    std::string s;
    char t[16];
    for (uint32_t x : w) {
        std::snprintf(t, sizeof t, " %x", x);
        s += t;
    }
    return s;
}

// Kernel-defined names of one type, in value order (value = index + 1).
std::vector<std::string> names_of(int type)
{
    // Names state records have the form "TYPE NAME"; the prefix "TYPE " selects one type, keeping
    // the records in appended order.
    std::vector<std::string> recs, out;
    read_records(run_path(CREDS_NAMES_STATE), recs);
    std::string prefix = std::to_string(type) + " ";
    for (auto &r : recs)
        if (r.compare(0, prefix.size(), prefix) == 0)
            out.push_back(r.substr(prefix.size()));
    return out;
}

// Returns an existing name's value, or else appends the name and returns the new count of that
// type, which is its value because it is last: with two names stored, a new name gets 3. Returns
// -1 if the append fails.
long name_value(int type, const std::string &name)
{
    auto names = names_of(type);
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end())
        return long(it - names.begin()) + 1;
    std::string rec = std::to_string(type) + " " + name;
    if (append_record(run_path(CREDS_NAMES_STATE), rec.data(), rec.size()) < 0)
        return -1;
    return long(names_of(type).size());
}

// Id of a resource token named "a::b::c" (each inside the one before),
// or -1.
long token_value(const std::string &name)
{
    // owner -1 means the top level; each later part is looked up inside the token found for the
    // part before it.
    long owner = -1;
    size_t pos = 0;
    for (;;) {
        size_t end = name.find("::", pos);
        // When no "::" follows, npos as the length takes the rest of the name.
        std::string part = name.substr(pos, end == std::string::npos ? end : end - pos);
        long found = restok_token_in(owner, part);
        // An empty part, as in "a::" or "::b", fails just like an unknown one.
        if (found < 0 || part.empty())
            return -1;
        if (end == std::string::npos)
            return found;
        owner = found;
        pos = end + 2;
    }
}

// Returns the entry type of *value: 0 for a capability, TYPE_AID for an AID name, 3 for a group
// token; otherwise returns a negative errno and leaves *value alone.
int text_to_value(const std::string &text, uint32_t *value)
{
    // "CAP::" must be followed by exactly one table name, e.g. "CAP::setuid" gives 7.
    if (text.compare(0, 5, "CAP::") == 0) {
        for (uint32_t i = 0; i < 34; i++)
            if (text.compare(5, std::string::npos, cap_names[i]) == 0) {
                *value = i;
                return 0;
            }
        return -ENOENT;
    }
    // An unknown AID name is added by name_value, so this branch fails only when storing the name
    // fails.
    if (text.compare(0, 5, "AID::") == 0 && text.size() > 5) {
        long v = name_value(TYPE_AID, text.substr(5));
        if (v < 0)
            return -EIO;
        *value = uint32_t(v);
        return TYPE_AID;
    }
    // "SRC::name" is no name of its own: it is the token "name" defined
    // inside "SRC", the source's id, found with the other tokens below.
    std::string token = text.compare(0, 5, "GRP::") == 0 ? text.substr(5) : text;
    // "GRP::x" and a plain "x" both resolve the token x; ids of 0 or below give ENOENT.
    long id = token.empty() ? -1 : token_value(token);
    if (id > 0) {
        *value = uint32_t(id);
        return 3;
    }
    return -ENOENT;
}

// Only capabilities and AID values convert back. Type 0 values that are non-negative as int32
// convert, and those past the table come out as numbers, e.g. 40 gives "CAP::40".
int value_to_text(int type, uint32_t value, std::string &text)
{
    if (type == 0 && int32_t(value) >= 0) {
        text = value < 34 ? std::string("CAP::") + cap_names[value]
                          : "CAP::" + std::to_string(value);
        return 0;
    }
    if (type == TYPE_AID) {
        auto names = names_of(type);
        if (value >= 1 && value <= names.size()) {
            text = "AID::" + names[value - 1];
            return 0;
        }
    }
    return -ENOENT;
}

class read_file : public open_file {
public:
    int ioctl(unsigned long request, void *arg) override
    {
        // A null argument is refused before dispatch without a record; unknown commands are
        // recorded with "?" in place of fields.
        if (!arg)
            return -EFAULT;
        switch (request) {
        case CREDS_IOC_TASK:
        case CREDS_IOC_PEER:
            return task(request, *static_cast<creds_task_request *>(arg));
        case CREDS_IOC_TO_TEXT:
            return to_text(*static_cast<creds_text_request *>(arg));
        case CREDS_IOC_FROM_TEXT:
            return from_text(*static_cast<creds_text_request *>(arg));
        default:
            record(CREDS_REQUESTS_STATE, hex_command(request) + " ?", -ENOTTY);
            return -ENOTTY;
        }
    }

private:
    int task(unsigned long request, const creds_task_request &r)
    {
        std::string text = hex_command(request) + " " + std::to_string(r.id) + " " +
                           std::to_string(r.room);
        int answer = task_answer(request, r);
        record(CREDS_REQUESTS_STATE, text, answer);
        return answer;
    }

    int task_answer(unsigned long request, const creds_task_request &r)
    {
        // room is checked before anything is looked up, so a bad room never reaches the process
        // lookup.
        if (r.room < 0 || r.room > MAX_ROOM || (r.room > 0 && !r.list))
            return -EINVAL;
        pid_t pid = r.id;
        // For the peer command, id is a socket descriptor and the answer describes the process at
        // its other end; for the task command, id is a pid, and 0 means the caller.
        if (request == CREDS_IOC_PEER) {
            ucred peer{};
            socklen_t len = sizeof peer;
            if (getsockopt(r.id, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
                return -errno;
            pid = peer.pid;
        } else if (pid == 0) {
            pid = getpid();
        }
        std::vector<uint32_t> w;
        if (pid <= 0 || !creds_task_words(pid, w))
            return -ESRCH;
        // A "creds.pad" fault of value p adds one entry of p-1 zero values, p words in all; for
        // example, 3 adds {0x27FFF, 0, 0}.
        if (long pad = fault("creds.pad"); pad > 0 && pad <= MAX_ROOM) {
            w.push_back(header(TYPE_PAD, uint32_t(pad - 1)));
            w.resize(w.size() + size_t(pad - 1), 0);
        }
        // "creds.unfit" answers room+1 without copying, claiming the answer never fits.
        if (fault("creds.unfit"))
            return r.room + 1;
        // A header that claims one value more than the answer holds.
        if (fault("creds.broken"))
            w.push_back(header(TYPE_PAD, 1));
        // Copies at most room words but returns the full count, so a small buffer learns the size
        // it needs: 8 words with room 5 copies 5 and returns 8.
        size_t n = std::min(w.size(), size_t(r.room));
        std::copy(w.begin(), w.begin() + long(n), r.list);
        return int(w.size());
    }

    int to_text(const creds_text_request &r)
    {
        // With a null value pointer, the answer is EFAULT and the record shows value 0.
        uint32_t value = r.value ? *r.value : 0;
        std::string text;
        int answer = r.value ? value_to_text(r.type, value, text) : -EFAULT;
        if (answer == 0) {
            // Copied like the kernel would: the text's bytes as far as
            // they go, no terminator.
            size_t n = std::min(text.size(), size_t(r.length));
            // A zero length with a null text pointer is accepted, and the answer is still the full
            // text length, which tells the caller how much room it needs.
            if (n && !r.text)
                answer = -EFAULT;
            else {
                std::memcpy(r.text, text.data(), n);
                answer = int(text.size());
            }
        }
        record(CREDS_REQUESTS_STATE,
               "0x89F1 " + std::to_string(r.type) + " " + std::to_string(r.length) + " " +
                   std::to_string(int32_t(value)),
               answer);
        return answer;
    }

    int from_text(const creds_text_request &r)
    {
        if (!r.value || (r.length && !r.text) || r.length > MAX_TEXT)
            return -EFAULT;
        // The text is exactly length bytes and needs no terminator.
        std::string text(r.text ? r.text : "", r.length);
        uint32_t value = 0;
        int answer = text_to_value(text, &value);
        // *r.value is written only when the conversion succeeds.
        if (answer >= 0)
            *r.value = value;
        std::string rec = "0x89F2 " + std::to_string(r.type) + " " + std::to_string(r.length) +
                          " " + text;
        if (answer >= 0)
            rec += " = " + std::to_string(answer) + " " + std::to_string(int32_t(value));
        else
            rec += " = " + std::to_string(answer);
        append_record(run_path(CREDS_REQUESTS_STATE), rec.data(), rec.size());
        return answer;
    }
};

class creds_model : public model {
public:
    const char *name() const override { return "creds"; }
    bool serves(std::string_view path) const override { return path == CREDS_READ_FILE; }
    std::unique_ptr<open_file> open(const std::string &path, int, mode_t) override
    {
        if (module_open_fails("creds.open", path))
            return nullptr;
        return creds_read_file();
    }
};

model_registration<creds_model> registration;

// ks-sim creds [PID]: the credential words of the processes that had a set
// applied, or of one process.
int show_creds(const std::vector<std::string> &args, FILE *out)
{
    // With a PID, prints that process's current words: its last applied set, or its base
    // credentials, plus any token manager group.
    if (!args.empty()) {
        std::vector<uint32_t> w;
        if (!creds_task_words(pid_t(std::atoi(args[0].c_str())), w)) {
            std::fprintf(out, "no process %s\n", args[0].c_str());
            return 1;
        }
        std::fprintf(out, "%s:%s\n", args[0].c_str(), words_text(w).c_str());
        return 0;
    }
    // Without arguments, prints every stored set and every name in appended order, including sets
    // that later ones superseded.
    std::vector<std::string> recs;
    read_records(run_path(CREDS_TASKS_STATE), recs);
    for (auto &r : recs)
        std::fprintf(out, "applied %s\n", r.c_str());
    recs.clear();
    read_records(run_path(CREDS_NAMES_STATE), recs);
    for (auto &r : recs)
        std::fprintf(out, "name %s\n", r.c_str());
    return 0;
}

const command_registration creds_registered("creds", "credential sets the credentials module keeps",
                                            show_creds);

}  // namespace

std::unique_ptr<open_file> creds_read_file() { return std::make_unique<read_file>(); }

// Each header's count must leave room for its values within count words. For count 2, {0x10001, 5}
// passes, while {0x20001, 5} fails because 2 >= 2. An empty list passes.
bool creds_whole_entries(const uint32_t *words, size_t count)
{
    size_t i = 0;
    while (i < count) {
        size_t n = words[i] >> 16;
        if (n >= count - i)
            return false;
        i += 1 + n;
    }
    return true;
}

bool creds_task_words(pid_t pid, std::vector<uint32_t> &words)
{
    std::vector<std::string> recs;
    read_records(run_path(CREDS_TASKS_STATE), recs);
    bool applied = false;
    // Every matching record clears and refills words, so the last record for the pid wins.
    for (auto &r : recs) {
        std::istringstream in(r);
        long p;
        if (!(in >> p) || p != long(pid))
            continue;
        words.clear();
        for (std::string hex; in >> hex;)
            words.push_back(uint32_t(std::strtoul(hex.c_str(), nullptr, 16)));
        applied = true;
    }
    if (!applied && !base_words(pid, words))
        return false;
    // The token manager holds the "tcb" credential as a supplementary group.
    long tcb = restok_manager_value(pid);
    // The tcb group is merged into the answer only and is never stored.
    if (tcb > 0)
        creds_merge_words(words, {header(3, 1), uint32_t(tcb)});
    return true;
}

// Record form: the pid in decimal, then each word in hex after a space, as creds_task_words parses
// it.
int creds_store_task(pid_t pid, const std::vector<uint32_t> &words)
{
    std::string rec = std::to_string(pid) + words_text(words);
    return append_record(run_path(CREDS_TASKS_STATE), rec.data(), rec.size());
}

// Merges add entry by entry. Types 1 and 2 are replaced and moved to the end. Type 0 words are
// ORed only over words already held. Type 3 values not yet present are appended to the group
// entry, e.g. {0x20003, 5, 6} merged with {0x20003, 6, 7} gives {0x30003, 5, 6, 7}.
void creds_merge_words(std::vector<uint32_t> &w, const std::vector<uint32_t> &add)
{
    size_t i = 0;
    while (i < add.size()) {
        uint32_t type = add[i] & 0xFFFF, count = add[i] >> 16;
        std::vector<uint32_t> values(add.begin() + long(i) + 1,
                                     add.begin() + long(i) + 1 + long(count));
        i += 1 + count;
        size_t at = find_entry(w, type);
        if (type > 3 || at == w.size()) {
            // Kernel-defined entries are kept as given; a missing entry of
            // a fixed type is appended whole.
            bool same = false;
            // Looks for an identical header with identical values anywhere in w; only then is the
            // entry skipped as a duplicate.
            for (size_t j = 0; j < w.size(); j += 1 + (w[j] >> 16))
                if (w[j] == header(type, count) &&
                    std::equal(values.begin(), values.end(), w.begin() + long(j) + 1))
                    same = true;
            if (!same) {
                w.push_back(header(type, count));
                w.insert(w.end(), values.begin(), values.end());
            }
            continue;
        }
        uint32_t have = w[at] >> 16;
        if (type == 1 || type == 2) {
            // Erasing and re-appending moves the uid or gid entry to the end of w.
            w.erase(w.begin() + long(at), w.begin() + long(at) + 1 + have);
            w.push_back(header(type, count));
            w.insert(w.end(), values.begin(), values.end());
        } else if (type == 0) {
            for (uint32_t k = 0; k < count; k++) {
                // Capability words beyond those w already holds are dropped.
                if (k < have)
                    w[at + 1 + k] |= values[k];
            }
        } else {
            for (uint32_t v : values) {
                // n is re-read each time because the header grows as values are inserted.
                size_t n = w[at] >> 16;
                if (std::find(w.begin() + long(at) + 1, w.begin() + long(at) + 1 + long(n), v) !=
                    w.begin() + long(at) + 1 + long(n))
                    continue;
                // The count field holds at most 0xFFFF, so no further groups are added once it is
                // full.
                if (n == 0xFFFF)
                    break;
                // Inserts at the end of the group entry, before whatever entry follows it.
                w.insert(w.begin() + long(at) + 1 + long(n), v);
                w[at] = header(3, uint32_t(n + 1));
            }
        }
    }
}

}  // namespace ks_sim
