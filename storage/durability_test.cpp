// The power-cut rule of every acknowledged operation on the stores, the
// signed files, the vdata list and the journal, read from a record of the
// operation's system calls (strace inside the sandbox). A power cut keeps
// what was flushed: a file's data once an fsync (or fdatasync, msync,
// O_SYNC/O_DSYNC writes) of it returned, a directory's entries once an
// fsync of the directory returned. So an operation that reports success
//  - flushes a file before it renames the file into place (else the new
//    name may come back naming an empty or partial file),
//  - flushes every directory it renamed or created a kept file into,
//    after that change and before it answers,
//  - and leaves no file it wrote unflushed.
// Files on memory file systems (/dev/shm, /tmp, /run) and the simulator's
// own state are not kept across a power cut anyway and are left out. The
// cases are the operations of the fault loops, so a new operation there
// is checked here too.
#include "storage/loop_support.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace {

using loops::operation;

const char TRACE[] = "/tmp/durability.strace";
const char OP_VARIABLE[] = "KS_DURABILITY_OP";

// The traced program is this test program again, started with the
// operation's index in KS_DURABILITY_OP: it runs the operation and ends
// before any test runs.
const int TRACED_RUN = [] {
    const char *n = std::getenv(OP_VARIABLE);
    if (n == nullptr)
        return 0;
    const operation op = loops::operations().at(std::strtoul(n, nullptr, 10));
    if (restok_be_manager() != 0)
        _exit(10);
    _exit(op.run() ? 0 : 1);
}();

// ---- the record -------------------------------------------------------------

struct call {
    std::string name;
    std::vector<std::string> args;
    std::string result;  // "3</path>", "0", "-1 ENOENT (...)"
};

// Splits the text between a call's parentheses at its top-level commas.
std::vector<std::string> split_args(const std::string &s)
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
std::vector<call> parse_record(const std::string &text)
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
std::string fd_path(const std::string &token)
{
    size_t lt = token.find('<');
    if (lt == std::string::npos || token.back() != '>')
        return "";
    return token.substr(lt + 1, token.size() - lt - 2);
}

std::string fd_number(const std::string &token) { return token.substr(0, token.find('<')); }

std::string unquote(const std::string &s)
{
    if (s.size() < 2 || s.front() != '"')
        return s;
    return s.substr(1, s.size() - 2);
}

// A path argument resolved against its directory descriptor.
std::string resolve(const std::string &dirfd, const std::string &path_arg)
{
    std::string p = unquote(path_arg);
    if (!p.empty() && p[0] == '/')
        return p;
    std::string dir = fd_path(dirfd);
    return (dir.empty() ? std::string("/") : dir + "/") + p;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

bool volatile_path(const std::string &p)
{
    for (const char *root : {"/dev/", "/proc/", "/sys/", "/tmp/", "/run/", "/.ks-sim/"})
        if (p.compare(0, strlen(root), root) == 0)
            return true;
    return p == "/tmp" || p == "/dev/shm";
}

bool succeeded(const call &c) { return !c.result.empty() && c.result[0] != '-'; }

// The rule's breaches in a record; existed: the files there before,
// kept: whether a file is there now.
std::vector<std::string> breaches(const std::vector<call> &calls, const std::set<std::string> &existed,
                                  const std::function<bool(const std::string &)> &kept)
{
    std::vector<std::string> out;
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
            if (creates && !existed.count(p) && !entries.count(p))
                entries[p] = seq;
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
        } else if (n == "unlink" || n == "unlinkat") {
            std::string p = n == "unlink" ? resolve("", c.args[0]) : resolve(c.args[0], c.args[1]);
            dirty.erase(p);
            entries.erase(p);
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

// ---- the runs ---------------------------------------------------------------

// The regular files under the roots the operations write to.
std::set<std::string> files_now()
{
    std::set<std::string> out;
    for (const char *root : {"/etc", "/var/lib", "/home/user"}) {
        std::string cmd = std::string("find ") + root + " -xdev -type f 2>/dev/null";
        FILE *f = ::popen(cmd.c_str(), "r");
        if (!f)
            continue;
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            out.insert(s);
        }
        ::pclose(f);
    }
    return out;
}

std::string self_path()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

class Durability : public loops::LoopTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Durability, AnAcknowledgedOperationFlushesWhatItKeeps)
{
    const operation op = loops::operations().at(GetParam());
    SCOPED_TRACE(op.name);
    loops::reset_device(op.hardware);
    loops::child_result prep = loops::in_child([&](std::string &) {
        restok_be_manager();
        return op.prepare() ? 0 : 1;
    });
    ASSERT_TRUE(prep.exited(0)) << "the old state could not be made";
    std::set<std::string> existed = files_now();
    ::unlink(TRACE);
    std::string self = self_path();
    std::string index = std::to_string(GetParam());
    std::fflush(nullptr);
    pid_t child = test_fork();
    if (child == 0) {
        ::setenv(OP_VARIABLE, index.c_str(), 1);
        ::execl("/usr/bin/strace", "strace", "-f", "-qq", "-y", "-s", "0", "-o", TRACE, "-e",
                "trace=open,openat,creat,close,write,pwrite64,writev,pwritev,pwritev2,ftruncate,"
                "fallocate,mmap,msync,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,"
                "unlink,unlinkat",
                self.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "strace could not be run";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the operation did not succeed (status "
                                      << WEXITSTATUS(status) << ")";
    std::ifstream in(TRACE);
    std::stringstream record;
    record << in.rdbuf();
    std::vector<call> calls = parse_record(record.str());
    // KS_DURABILITY_VERBOSE=1 shows the record.
    if (std::getenv("KS_DURABILITY_VERBOSE"))
        std::fprintf(stderr, "%s", record.str().c_str());
    bool renamed = false;
    for (const call &c : calls)
        renamed |= c.name.compare(0, 6, "rename") == 0 || c.name == "fdatasync";
    ASSERT_TRUE(renamed) << "the record holds no rename or flush: " << calls.size() << " calls";
    auto kept = [](const std::string &p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    for (const std::string &b : breaches(calls, existed, kept))
        ADD_FAILURE() << b;
}

std::string case_name(const ::testing::TestParamInfo<size_t> &info)
{
    std::string n = loops::operations().at(info.param).name;
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Operations, Durability,
                         ::testing::Range(size_t(0), loops::operations().size()), case_name);

// The rule itself, on small records.
TEST(DurabilityRule, TellsFlushedFromUnflushed)
{
    struct row {
        const char *what;
        const char *record;
        size_t breaches;
    } rows[] = {
        {"temporary flushed, renamed, directory flushed",
         "1 openat(AT_FDCWD, \"/etc/a.new\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</etc/a.new>\n"
         "1 write(3</etc/a.new>, \"\"..., 10) = 10\n"
         "1 fsync(3</etc/a.new>) = 0\n"
         "1 rename(\"/etc/a.new\", \"/etc/a\") = 0\n"
         "1 openat(AT_FDCWD, \"/etc\", O_RDONLY|O_DIRECTORY) = 4</etc>\n"
         "1 fsync(4</etc>)   = 0\n",
         0},
        {"renamed before its flush, directory never flushed",
         "1 openat(AT_FDCWD, \"/etc/a.new\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</etc/a.new>\n"
         "1 write(3</etc/a.new>, \"\"..., 10) = 10\n"
         "1 rename(\"/etc/a.new\", \"/etc/a\") = 0\n",
         3},
        {"written with O_SYNC, renamed relative to a directory, flushed",
         "1 openat(AT_FDCWD, \"/etc/a.new\", O_WRONLY|O_CREAT|O_SYNC, 0644) = 3</etc/a.new>\n"
         "1 write(3</etc/a.new>, \"\"..., 10) = 10\n"
         "1 openat(AT_FDCWD, \"/etc\", O_RDONLY|O_DIRECTORY) = 4</etc>\n"
         "1 renameat(4</etc>, \"a.new\", 4</etc>, \"a\" <unfinished ...>\n"
         "2 getpid() = 2\n"
         "1 <... renameat resumed>) = 0\n"
         "1 fsync(4</etc>) = 0\n",
         0},
        {"a shared mapping written and never synced, in memory files left out",
         "1 openat(AT_FDCWD, \"/tmp/x\", O_RDWR|O_CREAT, 0644) = 3</tmp/x>\n"
         "1 write(3</tmp/x>, \"\"..., 10) = 10\n"
         "1 mmap(NULL, 10, PROT_READ|PROT_WRITE, MAP_SHARED, 3</tmp/x>, 0) = 0x7f00\n",
         0},
        {"a temporary created and removed, nothing else",
         "1 openat(AT_FDCWD, \"/etc/t\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</etc/t>\n"
         "1 write(3</etc/t>, \"\"..., 10) = 10\n"
         "1 unlink(\"/etc/t\") = 0\n",
         0},
        {"a length probe on an old file, then a written file cut after its flush",
         "1 openat(AT_FDCWD, \"/etc/m\", O_RDWR) = 3</etc/m>\n"
         "1 fallocate(3</etc/m>, 0, 0, 8192) = 0\n"
         "1 ftruncate(3</etc/m>, 100) = 0\n"
         "1 rename(\"/etc/m\", \"/etc/m.old\") = 0\n"
         "1 openat(AT_FDCWD, \"/etc/m\", O_RDWR|O_CREAT, 0644) = 4</etc/m>\n"
         "1 write(4</etc/m>, \"\"..., 10) = 10\n"
         "1 fsync(4</etc/m>) = 0\n"
         "1 openat(AT_FDCWD, \"/etc\", O_RDONLY|O_DIRECTORY) = 5</etc>\n"
         "1 fsync(5</etc>) = 0\n"
         "1 ftruncate(4</etc/m>, 5) = 0\n",
         1},
        {"a failed rename changes nothing",
         "1 rename(\"/etc/b\", \"/etc/c\") = -1 ENOENT (No such file or directory)\n", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto all_kept = [](const std::string &) { return true; };
        std::vector<std::string> found = breaches(parse_record(r.record), {}, all_kept);
        EXPECT_EQ(found.size(), r.breaches) << (found.empty() ? "" : found[0]);
    }
}

}  // namespace
