// The stress run: several processes share keys (they write, rename onto and
// remove the same members, sign the same files) in a signed store, an
// encrypted store and the store of "tcb" (and, without the hardware, in a
// store signed "external"), every few seconds in new stores that they all
// create at once, while one worker re-adds files it changes in place and
// the parent kills a worker at random every 0 to 1 s and starts it again.
// Each worker logs every operation with its start and the time of its
// answer (a worker's next start bounds an operation cut short). At the end
// a fresh process reads every key: it must read a state that an
// operation acknowledged (or one cut short left) and that no acknowledged
// operation started after that one ended replaced.
//
// KS_STRESS_PROCS and KS_STRESS_SECONDS size the run (scripts/storage-stress.sh).
#include "storage/loop_support.h"

#include <poll.h>
#include <sys/time.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>

namespace {

using loops::child_result;
using loops::in_child;

const char *const LOG_DIR = "/var/lib/stress-logs";
constexpr int KEYS = 2;
// A new set of stores, made by every worker at once, every this many
// seconds.
constexpr double EPOCH_SECONDS = 4;

enum kind { SIGNED, ENCRYPTED, EXTERNAL, TCB, READD };

// One key: a member of a store of an epoch, or a signed file.
struct key {
    kind k = SIGNED;
    int epoch = 0;
    int n = 0;
    bool operator<(const key &o) const
    {
        return std::tie(k, epoch, n) < std::tie(o.k, o.epoch, o.n);
    }
};

std::string store_of(const key &k)
{
    switch (k.k) {
    case SIGNED: return "stress.s." + std::to_string(k.epoch);
    case ENCRYPTED: return "stress.e." + std::to_string(k.epoch);
    case EXTERNAL: return "stress.x." + std::to_string(k.epoch);
    default: return "files.tcb";
    }
}

std::string name_of(const key &k)
{
    const std::string e = std::to_string(k.epoch), n = std::to_string(k.n);
    switch (k.k) {
    case SIGNED: return "/etc/ss" + e + "." + n;
    case ENCRYPTED: return "/k" + n;
    case EXTERNAL: return "/etc/sx" + e + "." + n;
    case TCB: return "/etc/st" + n;
    case READD: return "/etc/sr" + n;
    }
    return "";
}

const char *owner_of(const key &k) { return k.k == EXTERNAL ? loops::EXTERNAL_OWNER : loops::OWNER; }

// The key as a fresh store object reads it: the content, "<absent>" or
// "<unreadable>" (signed files: a file that does not verify).
std::string read_key(const key &k)
{
    std::string v = "<unreadable>";
    if (k.k == TCB || k.k == READD) {
        const std::string path = name_of(k);
        if (::access(path.c_str(), F_OK) != 0)
            return "<absent>";
        if (tarvo_crypto_verify_file(path.c_str(), nullptr, 0, loops::OWNER) == 0)
            v = loops::plain(path);
    } else {
        tarvo::storage st(store_of(k).c_str(), owner_of(k), 0, k.k == ENCRYPTED ? 1 : 0);
        const std::string name = name_of(k);
        if (!st.contains_file(name.c_str()))
            return "<absent>";
        unsigned char *data = nullptr;
        size_t size = 0;
        if (st.get_file(name.c_str(), &data, &size) == 0)
            v.assign(reinterpret_cast<char *>(data), size);
        free(data);
    }
    if (v.empty() || v.find_first_of(" \n") != std::string::npos)
        v = "<unreadable>";
    return v;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- the log ----------------------------------------------------------------

// "S time" when a worker starts, "I op kind epoch n kind epoch n value time"
// before an operation, "A time" or "F time" after it.
struct record {
    std::string op;
    key a, b;  // b: a rename's target
    std::string value;
    double start = 0, end = 0;
    char status = 'C';  // 'A' acknowledged, 'F' failed, 'C' cut short
};

std::string log_path(int worker) { return std::string(LOG_DIR) + "/" + std::to_string(worker); }

void log_line(int worker, const std::string &line)
{
    int fd = ::open(log_path(worker).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        _exit(97);
    std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != ssize_t(l.size()))
        _exit(97);
    ::close(fd);
}

std::string key_text(const key &k)
{
    return std::to_string(int(k.k)) + " " + std::to_string(k.epoch) + " " + std::to_string(k.n);
}

// Every operation a worker logged; one cut short ends at the worker's next
// start. done: the operations answered.
std::vector<record> replay(int worker, int &done)
{
    std::vector<record> out;
    std::istringstream in(loops::plain(log_path(worker)) == "<nofile>" ? "" : loops::plain(log_path(worker)));
    std::string line;
    bool open = false;
    done = 0;
    auto read_key_fields = [](std::istringstream &f, key &k) {
        int kk = 0;
        f >> kk >> k.epoch >> k.n;
        k.k = kind(kk);
    };
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string tag;
        f >> tag;
        if (tag == "S") {
            double t = 0;
            f >> t;
            if (open)
                out.back().end = t;
            open = false;
        } else if (tag == "I") {
            record r;
            f >> r.op;
            read_key_fields(f, r.a);
            read_key_fields(f, r.b);
            f >> r.value >> r.start;
            r.end = 1e300;
            out.push_back(r);
            open = true;
        } else if ((tag == "A" || tag == "F") && open) {
            f >> out.back().end;
            out.back().status = tag[0];
            open = false;
            done++;
        }
    }
    return out;
}

// ---- a worker ------------------------------------------------------------------

bool do_op(const record &r)
{
    const std::string a = name_of(r.a);
    if (r.op == "sign")
        return tarvo_crypto_sign_file(a.c_str(), reinterpret_cast<const unsigned char *>(r.value.data()),
                                      r.value.size(), loops::OWNER) == 0;
    if (r.op == "readd") {
        // Changed in place, then signed as it is (the store's add_file).
        return loops::put_plain(a, r.value) &&
               tarvo_crypto_sign_file(a.c_str(), nullptr, 0, loops::OWNER) == 0;
    }
    const int protection = r.a.k == ENCRYPTED ? 1 : 0;
    if (r.op == "put")
        return loops::store_put(store_of(r.a).c_str(), owner_of(r.a), protection, a, r.value);
    tarvo::storage st(store_of(r.a).c_str(), owner_of(r.a), 0, protection);
    if (r.op == "remove") {
        st.remove_file(a.c_str());
        return !st.contains_file(a.c_str()) && st.commit();
    }
    // rename (encrypted stores only: their data files move with the entry),
    // onto a member or not
    const std::string b = name_of(r.b);
    st.rename(a.c_str(), b.c_str());
    return !st.contains_file(a.c_str()) && st.commit();
}

[[noreturn]] void run_worker(int worker, bool hardware, double begin, const std::string &stop_file)
{
    restok_be_manager();
    log_line(worker, "S " + std::to_string(now_seconds()));
    int done = 0;
    replay(worker, done);
    std::mt19937 rng(unsigned(getpid()) * 2654435761u + unsigned(worker));
    std::vector<kind> kinds = hardware ? std::vector<kind>{SIGNED, ENCRYPTED, TCB}
                                       : std::vector<kind>{EXTERNAL};
    // One worker re-adds files changed in place, its own, in the store that
    // the others sign into.
    if (worker == 0)
        kinds = {READD};
    for (long seq = done; ::access(stop_file.c_str(), F_OK) != 0; seq++) {
        record r;
        r.a.k = kinds[rng() % kinds.size()];
        r.a.epoch = r.a.k == TCB || r.a.k == READD ? 0 : int((now_seconds() - begin) / EPOCH_SECONDS);
        r.a.n = int(rng() % KEYS);
        r.b = r.a;
        unsigned pick = rng() % 10;
        if (r.a.k == TCB)
            r.op = "sign";
        else if (r.a.k == READD)
            r.op = "readd";
        else if (pick < 6)
            r.op = "put";
        else if (pick < 8 || r.a.k != ENCRYPTED)
            r.op = "remove";
        else {
            r.op = "rename";
            r.b.n = int((r.a.n + 1 + rng() % (KEYS - 1)) % KEYS);
        }
        // Sizes from a few bytes to a few pages.
        size_t length = size_t(8 + rng() % 6000);
        r.value = loops::content("w" + std::to_string(worker) + "s" + std::to_string(seq), length);
        for (char &c : r.value)
            if (c == ' ' || c == '\n')
                c = '_';
        log_line(worker, "I " + r.op + " " + key_text(r.a) + " " + key_text(r.b) + " " + r.value +
                             " " + std::to_string(now_seconds()));
        bool ok = do_op(r);
        log_line(worker, std::string(ok ? "A " : "F ") + std::to_string(now_seconds()));
    }
    _exit(0);
}

// ---- the check ------------------------------------------------------------------

struct key_verdict {
    int lost = 0, neither = 0;
    std::string report;
};

// What every key reads against what the operations allow it to read: a
// state that an acknowledged operation, or one cut short, left, and that no
// acknowledged operation of the key started after that one ended.
key_verdict check_keys(const std::vector<record> &all)
{
    key_verdict v;
    std::map<key, std::vector<const record *>> touching;
    std::map<std::string, std::set<std::string>> put_values;  // by store
    for (const record &r : all) {
        touching[r.a].push_back(&r);
        if (r.op == "rename")
            touching[r.b].push_back(&r);
        if (r.status != 'F' && (r.op == "put" || r.op == "sign" || r.op == "readd"))
            put_values[store_of(r.a)].insert(r.value);
    }
    for (const auto &kv : touching) {
        const key &k = kv.first;
        // The latest start of an acknowledged operation of the key.
        double last_acked_start = -1;
        for (const record *r : kv.second)
            if (r->status == 'A')
                last_acked_start = std::max(last_acked_start, r->start);
        std::set<std::string> allowed;
        bool any_values = false;  // a rename onto the key: any value of its store
        if (last_acked_start < 0)
            allowed.insert("<absent>");  // the state before every operation
        for (const record *r : kv.second) {
            if (r->status == 'F' && r->op != "readd")
                continue;
            if (r->status != 'A' && r->end < last_acked_start)
                continue;  // replaced by an acknowledged operation since
            if (r->status == 'A' && r->end < last_acked_start)
                continue;
            const bool target = r->op == "rename" && !(r->b < k) && !(k < r->b) &&
                                (r->a < k || k < r->a);
            if (r->op == "put" || r->op == "sign")
                allowed.insert(r->value);
            else if (r->op == "readd") {
                // Changed in place and not signed reads as a failure.
                if (r->status != 'A')
                    allowed.insert("<unreadable>");
                if (r->status != 'F')
                    allowed.insert(r->value);
            } else if (r->op == "remove" || !target)
                allowed.insert("<absent>");
            else
                any_values = true;
            // A rename of a member that is not there leaves its target.
            if (target && r->status != 'F')
                allowed.insert("<unchanged>");
        }
        std::string seen = read_key(k);
        bool ok = allowed.count(seen) || (any_values && put_values[store_of(k)].count(seen)) ||
                  (allowed.count("<unchanged>") && seen != "<unreadable>");
        if (ok)
            continue;
        bool known = seen == "<absent>";
        for (const auto &pv : put_values)
            known = known || pv.second.count(seen);
        (known ? v.lost : v.neither)++;
        if (v.report.size() < 4000) {
            std::string a;
            for (const std::string &s : allowed)
                a += " [" + s.substr(0, 24) + "]";
            v.report += store_of(k) + " " + name_of(k) + " reads [" + seen.substr(0, 24) +
                        "], allowed" + a + (any_values ? " or a value of the store" : "") + "\n";
        }
    }
    return v;
}

struct stress_result {
    int operations = 0, kills = 0, lost = 0, neither = 0, stuck = 0, crashed = 0;
    std::vector<std::string> reports;
};

long env_number(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

stress_result run_stress(bool hardware, int procs, double seconds)
{
    stress_result result;
    loops::reset_device(hardware);
    nftw(LOG_DIR, loops::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    make_path(LOG_DIR, 0755);
    for (int n = 0; n < KEYS; n++)
        for (kind k : {TCB, READD})
            ::unlink(name_of(key{k, 0, n}).c_str());
    const std::string stop_file = std::string(LOG_DIR) + "/stop";
    const double begin = now_seconds();
    std::vector<pid_t> pids(size_t(procs), -1);
    auto start = [&](int w) {
        std::fflush(nullptr);
        pid_t p = test_fork();
        if (p == 0)
            run_worker(w, hardware, begin, stop_file);
        pids[size_t(w)] = p;
    };
    // A worker that ended by itself (a crash, an exit) is counted and
    // started again.
    auto crashed = [&](int w, int status) {
        result.crashed++;
        result.reports.push_back("worker " + std::to_string(w) + " ended by itself with status " +
                                 std::to_string(status));
    };
    for (int w = 0; w < procs; w++)
        start(w);
    std::mt19937 rng(12345);
    while (now_seconds() - begin < seconds) {
        // A kill every 0 to 1 s (poll: the simulator scales its sleeps).
        ::poll(nullptr, 0, int(rng() % 1000));
        for (int w = 0; w < procs; w++) {
            int status = 0;
            if (waitpid(pids[size_t(w)], &status, WNOHANG) == pids[size_t(w)]) {
                crashed(w, status);
                start(w);
            }
        }
        int w = int(rng() % unsigned(procs));
        ::kill(pids[size_t(w)], SIGKILL);
        int status = 0;
        waitpid(pids[size_t(w)], &status, 0);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
            crashed(w, status);
        result.kills++;
        start(w);
    }
    // Stop: every worker ends its operation and exits within 20 s, or it
    // counts as stuck.
    loops::put_plain(stop_file, "stop\n");
    for (int w = 0; w < procs; w++) {
        int status = 0;
        pid_t p = pids[size_t(w)];
        bool ended = false;
        for (int t = 0; t < 2000 && !ended; t++) {
            ended = waitpid(p, &status, WNOHANG) == p;
            if (!ended)
                ::poll(nullptr, 0, 10);
        }
        if (!ended) {
            result.stuck++;
            ::kill(p, SIGKILL);
            waitpid(p, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            crashed(w, status);
        }
    }
    ::unlink(stop_file.c_str());
    // The check, in a fresh process.
    child_result check = in_child([&](std::string &out) {
        restok_be_manager();
        std::vector<record> all;
        int ops = 0;
        for (int w = 0; w < procs; w++) {
            int done = 0;
            std::vector<record> r = replay(w, done);
            ops += done;
            all.insert(all.end(), r.begin(), r.end());
        }
        key_verdict v = check_keys(all);
        out = std::to_string(ops) + " " + std::to_string(v.lost) + " " + std::to_string(v.neither) +
              "\n" + v.report;
        return 0;
    }, 900);
    std::istringstream in(check.out);
    in >> result.operations >> result.lost >> result.neither;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
        if (result.reports.size() < 20)
            result.reports.push_back(line);
    if (!check.exited(0))
        result.reports.push_back("the check ended with status " + std::to_string(check.status));
    return result;
}

class StorageStress : public loops::LoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StorageStress, KillsAndSharedKeysLoseNoAcknowledgedWrite)
{
    const bool hardware = GetParam();
    const int procs = int(env_number("KS_STRESS_PROCS", 4));
    const double seconds = double(env_number("KS_STRESS_SECONDS", 8));
    stress_result r = run_stress(hardware, procs, seconds);
    std::printf("stress (%s): %d processes, %.0f s, shared keys, %d operations answered, %d kills, "
                "%d lost keys, %d states neither old nor new, %d stuck, %d crashed workers\n",
                hardware ? "hardware" : "no hardware", procs, seconds, r.operations, r.kills,
                r.lost, r.neither, r.stuck, r.crashed);
    for (const std::string &m : r.reports)
        ADD_FAILURE() << m;
    EXPECT_GT(r.operations, 0);
    EXPECT_EQ(r.lost, 0);
    EXPECT_EQ(r.neither, 0);
    EXPECT_EQ(r.stuck, 0);
    EXPECT_EQ(r.crashed, 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, StorageStress, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "WithHardware" : "WithoutHardware");
                         });

}  // namespace
