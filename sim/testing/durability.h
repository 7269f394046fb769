// The power-cut rule of an acknowledged operation, read from a record of
// its system calls ("strace -f -y" inside the sandbox). A power cut keeps
// what was flushed: a file's data once an fsync (or fdatasync, msync,
// O_SYNC/O_DSYNC writes) of it returned, a directory's entries once an
// fsync of the directory returned. So an operation that reports success
//  - flushes a file before it renames the file into place (else the new
//    name may come back naming an empty or partial file),
//  - flushes every file it wrote before it renames another file into
//    place (what is put in place, an index say, may vouch for it),
//  - flushes every directory it renamed or created a kept file into,
//    after that change and before it answers,
//  - and leaves no file it wrote unflushed.
// Files on memory file systems (/dev/shm, /tmp, /run) and the simulator's
// own state are not kept across a power cut anyway and are left out.
//
// traced_run starts this test program again under strace with a variable
// set; the program's run_if_traced (in a static initializer) then runs
// the operation the variable names and ends before any test runs.
// Header only.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_process.h"

namespace ks_sim::testing::durability {

struct call {
    std::string name;
    std::vector<std::string> args;
    std::string result;  // "3</path>", "0", "-1 ENOENT (...)"
};

// Splits the text between a call's parentheses at its top-level commas.
inline std::vector<std::string> split_args(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < s.size())
                cur += s[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '(' || c == '[' || c == '{' || c == '<')
            depth++;
        else if (c == ')' || c == ']' || c == '}' || c == '>')
            depth--;
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            if (i + 1 < s.size() && s[i + 1] == ' ')
                i++;
            continue;
        }
        cur += c;
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// The calls of an "strace -f -y" record, unfinished calls joined with
// their resumption.
inline std::vector<call> parse_record(const std::string &text)
{
    std::vector<call> calls;
    std::map<std::string, std::string> unfinished;  // pid -> "name(args"
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string pid = line.substr(0, space);
        std::string rest = line.substr(line.find_first_not_of(' ', space));
        const std::string cut = " <unfinished ...>";
        if (rest.size() > cut.size() && rest.compare(rest.size() - cut.size(), cut.size(), cut) == 0) {
            unfinished[pid] = rest.substr(0, rest.size() - cut.size());
            continue;
        }
        if (rest.compare(0, 5, "<... ") == 0) {
            size_t resumed = rest.find(" resumed>");
            if (resumed == std::string::npos || !unfinished.count(pid))
                continue;
            rest = unfinished[pid] + rest.substr(resumed + 9);
            unfinished.erase(pid);
        }
        // "name(args) = result", the result column padded with spaces.
        size_t open = rest.find('(');
        size_t equals = rest.rfind(" = ");
        if (open == std::string::npos || equals == std::string::npos || equals < open)
            continue;
        size_t close = rest.find_last_not_of(' ', equals);
        if (close == std::string::npos || rest[close] != ')' || close < open)
            continue;
        call c;
        c.name = rest.substr(0, open);
        c.args = split_args(rest.substr(open + 1, close - open - 1));
        c.result = rest.substr(equals + 3);
        calls.push_back(c);
    }
    return calls;
}

// The path strace gives a descriptor ("3</a/b>" -> "/a/b"), or "".
inline std::string fd_path(const std::string &token)
{
    size_t lt = token.find('<');
    if (lt == std::string::npos || token.back() != '>')
        return "";
    return token.substr(lt + 1, token.size() - lt - 2);
}

inline std::string fd_number(const std::string &token) { return token.substr(0, token.find('<')); }

inline std::string unquote(const std::string &s)
{
    if (s.size() < 2 || s.front() != '"')
        return s;
    return s.substr(1, s.size() - 2);
}

// A path argument resolved against its directory descriptor.
inline std::string resolve(const std::string &dirfd, const std::string &path_arg)
{
    std::string p = unquote(path_arg);
    if (!p.empty() && p[0] == '/')
        return p;
    std::string dir = fd_path(dirfd);
    return (dir.empty() ? std::string("/") : dir + "/") + p;
}

inline std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

inline bool volatile_path(const std::string &p)
{
    for (const char *root : {"/dev/", "/proc/", "/sys/", "/tmp/", "/run/", "/.ks-sim/"})
        if (p.compare(0, strlen(root), root) == 0)
            return true;
    return p == "/tmp" || p == "/dev/shm";
}

inline bool succeeded(const call &c) { return !c.result.empty() && c.result[0] != '-'; }

// The rule's breaches in a record; existed: the files there before,
// kept: whether a file is there now.
inline std::vector<std::string> breaches(const std::vector<call> &calls, const std::set<std::string> &existed,
                                  const std::function<bool(const std::string &)> &kept)
{
    std::vector<std::string> out;
    // The names there now: a name renamed away or removed and made again
    // names a new file, whose directory entry must be flushed too.
    std::set<std::string> present = existed;
    std::set<std::string> dirty;                 // written since their last flush
    std::set<std::string> written;               // data written by the operation
    std::set<std::pair<std::string, std::string>> sync_fds;  // (fd, path) opened O_SYNC/O_DSYNC
    std::map<std::string, std::string> mapped;   // address -> path of a shared writable mapping
    std::map<std::string, long> entries;         // name made by the operation -> its call
    std::map<std::string, long> flushed;         // directory -> call of its last flush
    long seq = 0;
    auto write_to = [&](const std::string &token) {
        std::string p = fd_path(token);
        written.insert(p);
        if (!p.empty() && !sync_fds.count({fd_number(token), p}))
            dirty.insert(p);
    };
    // A length changed on a file whose data the operation writes (a
    // reservation probe on another file that puts its length back is no
    // change of its content).
    auto resize = [&](const std::string &token) {
        if (written.count(fd_path(token)))
            write_to(token);
    };
    auto flush = [&](const std::string &p) {
        dirty.erase(p);
        flushed[p] = seq;
    };
    for (const call &c : calls) {
        seq++;
        if (!succeeded(c) || c.args.empty())
            continue;
        const std::string &n = c.name;
        if (n == "openat" || n == "open" || n == "creat") {
            std::string p = fd_path(c.result);
            const std::string flags = c.args.size() > (n == "openat" ? 2u : 1u)
                                          ? c.args[n == "openat" ? 2 : 1]
                                          : "";
            if (p.empty())
                continue;
            if (flags.find("O_SYNC") != std::string::npos || flags.find("O_DSYNC") != std::string::npos)
                sync_fds.insert({fd_number(c.result), p});
            bool creates = n == "creat" || flags.find("O_CREAT") != std::string::npos;
            if (creates && !present.count(p))
                entries[p] = seq;
            present.insert(p);
            if (flags.find("O_TRUNC") != std::string::npos)
                write_to(c.result);
        } else if (n == "close") {
            std::string p = fd_path(c.args[0]);
            sync_fds.erase({fd_number(c.args[0]), p});
        } else if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" ||
                   n == "pwritev2") {
            write_to(c.args[0]);
        } else if (n == "ftruncate") {
            resize(c.args[0]);
        } else if (n == "fallocate") {
            if (c.args.size() > 1 && c.args[1].find("FALLOC_FL_KEEP_SIZE") == std::string::npos)
                resize(c.args[0]);
        } else if (n == "mmap") {
            if (c.args.size() > 4 && c.args[2].find("PROT_WRITE") != std::string::npos &&
                c.args[3].find("MAP_SHARED") != std::string::npos) {
                std::string p = fd_path(c.args[4]);
                if (!p.empty()) {
                    mapped[c.result] = p;
                    written.insert(p);
                    dirty.insert(p);
                }
            }
        } else if (n == "msync") {
            auto m = mapped.find(c.args[0]);
            if (m != mapped.end())
                dirty.erase(m->second);
        } else if (n == "fsync" || n == "fdatasync") {
            flush(fd_path(c.args[0]));
        } else if (n == "sync" || n == "syncfs") {
            dirty.clear();
            for (auto &e : entries)
                flushed[directory_of(e.first)] = seq;
        } else if (n == "rename" || n == "renameat" || n == "renameat2") {
            std::string from = n == "rename" ? resolve("", c.args[0]) : resolve(c.args[0], c.args[1]);
            std::string to = n == "rename" ? resolve("", c.args[1]) : resolve(c.args[2], c.args[3]);
            if (dirty.count(from) && !volatile_path(to))
                out.push_back("'" + from + "' renamed to '" + to + "' before its data were flushed");
            // A file put in place may vouch for what was written before it
            // (an index for its members' content): that must be on the
            // disk first.
            if (!volatile_path(to))
                for (const std::string &d : dirty)
                    if (d != from && !volatile_path(d) && kept(d))
                        out.push_back("'" + d + "' not flushed before '" + to +
                                      "' was put in place");
            bool was_dirty = dirty.erase(from) > 0;
            bool was_written = written.erase(from) > 0;
            dirty.erase(to);
            written.erase(to);
            if (was_dirty)
                dirty.insert(to);
            if (was_written)
                written.insert(to);
            entries.erase(from);
            entries[to] = seq;
            present.erase(from);
            present.insert(to);
        } else if (n == "unlink" || n == "unlinkat") {
            std::string p = n == "unlink" ? resolve("", c.args[0]) : resolve(c.args[0], c.args[1]);
            dirty.erase(p);
            entries.erase(p);
            present.erase(p);
        }
    }
    for (const std::string &p : dirty)
        if (!volatile_path(p) && kept(p))
            out.push_back("'" + p + "' written and never flushed");
    for (const auto &e : entries) {
        if (volatile_path(e.first) || !kept(e.first))
            continue;
        auto f = flushed.find(directory_of(e.first));
        if (f == flushed.end() || f->second < e.second)
            out.push_back("'" + e.first + "' put in place and its directory not flushed afterwards");
    }
    return out;
}

// Whether a regular file is at the path now.
inline bool kept_now(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular files below the roots, now (to tell the files an operation
// creates from those it finds).
inline std::set<std::string> files_below(const std::vector<std::string> &roots)
{
    std::set<std::string> out;
    for (const std::string &root : roots) {
        std::string cmd = "find '" + root + "' -xdev -type f 2>/dev/null";
        FILE *f = ::popen(cmd.c_str(), "r");
        if (!f)
            continue;
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            out.insert(l);
        }
        ::pclose(f);
    }
    return out;
}

// In the traced program: when the variable is set, runs the operation it
// names and ends the process with its result (0 success, else failure).
inline int run_if_traced(const char *variable, const std::function<int(const std::string &)> &run)
{
    const char *value = std::getenv(variable);
    if (value == nullptr)
        return 0;
    _exit(run(value));
}

// Runs this program again under strace with variable=value; the record
// goes to trace. The program's exit status, 127 when strace could not be
// run, -1 when no child could be made.
inline int traced_run(const char *variable, const std::string &value, const char *trace)
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    ::unlink(trace);
    std::fflush(nullptr);
    pid_t child = test_fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::setenv(variable, value.c_str(), 1);
        ::setenv("KS_SIM_REAL_FLUSH", "1", 1);  // the record must show each flush
        ::execl("/usr/bin/strace", "strace", "-f", "-qq", "-y", "-s", "0", "-o", trace, "-e",
                "trace=open,openat,creat,close,write,pwrite64,writev,pwritev,pwritev2,ftruncate,"
                "fallocate,mmap,msync,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,"
                "unlink,unlinkat",
                self, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The record's calls.
inline std::vector<call> read_record(const char *trace)
{
    std::ifstream in(trace);
    std::stringstream record;
    record << in.rdbuf();
    // KS_DURABILITY_VERBOSE=1 shows the record.
    if (std::getenv("KS_DURABILITY_VERBOSE"))
        std::fprintf(stderr, "%s", record.str().c_str());
    return parse_record(record.str());
}

}  // namespace ks_sim::testing::durability
