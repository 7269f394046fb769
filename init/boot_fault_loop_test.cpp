// The whole-boot fault loop: the signed sample boot runs once for each of
// its file-system calls with that call failing (EIO), the simulator's
// call fault armed from the boot's start. A check that cannot be made is a
// failed check: every boot must reach its decision, and a boot that
// decides for success must have handed the kernel exactly what the
// fault-free boot hands it (the same records, masks and policy), so that
// no fault is ever taken for a passed check. The cases are the boot's own
// calls, counted in a traced run: a new call shows up as a new case.
#include "init/signed_sample_test_support.h"
#include "sim/models/keepstone.h"
#include "sim/testing/sandbox.h"
#include "support/tarvo_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ks_sim::testing::device;

const std::string INIT = KS_INIT_PATH;

// What a boot handed the kernel and decided.
struct outcome {
    bool decided = false;
    unsigned bits = 0;
    std::string summary;
    std::string kernel;  // the keepstone and restok writes, in order
    std::string calls;   // the traced calls (KS_SIM_CALL_FAULT_TRACE)
};

// A hash record without its device and inode numbers, which differ from
// one copy of the device to the next: the type letter, the SHA-1 (hex) of
// the types that carry one, and the rest of its numbers.
std::string record_without_ids(const std::string &w)
{
    if (w.empty())
        return w;
    size_t text = (w[0] == 's' || w[0] == 't') ? 21 : 1;
    std::string out(1, w[0]);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 1; i < text && i < w.size(); i++)
        out += std::string{hex[(unsigned char)w[i] >> 4], hex[(unsigned char)w[i] & 15]};
    std::istringstream in(w.substr(std::min(text, w.size())));
    std::string token;
    for (int i = 0; in >> token; i++)
        if (i >= 2)
            out += " " + token;
    return out;
}

// What a boot changed in the kernel: every write to the integrity
// module (hash records without their ids, sorted) and every request of
// the token and policy modules that changed their state (lookups and the
// credential module's queries change nothing; a refused request neither).
std::string kernel_view(const device &d)
{
    std::string out;
    for (const char *file : {"flush", "modlist", "hashlist", "devorig", "enforce", "enabled"}) {
        std::vector<std::string> writes = ks_sim::keepstone_writes(d.kernel_log(), file);
        if (std::string(file) == "hashlist") {
            for (std::string &w : writes)
                w = record_without_ids(w);
            std::sort(writes.begin(), writes.end());
        }
        for (const std::string &w : writes)
            out += std::string(file) + ": " + w + "\n";
    }
    for (const char *records : {"restok.requests", "credp.requests"})
        for (const std::string &r : d.run_records(records)) {
            if (r.compare(0, 7, "0x89F0 ") == 0 && std::string(records) == "restok.requests")
                continue;
            size_t answer = r.rfind(" = ");
            if (answer != std::string::npos && r.compare(answer + 3, 1, "-") == 0)
                continue;
            out += std::string(records) + ": " + r + "\n";
        }
    return out;
}

outcome boot(const device &d, const std::string &fault)
{
    outcome o;
    auto r = d.shell("KS_SIM_CALL_FAULT_TRACE=1 KS_SIM_CALL_FAULT=" + fault +
                     " exec /usr/bin/timeout -s KILL 10 " + INIT + " 2>/tmp/calls");
    // The trace goes to standard error, which the boot moves to its own
    // file once it has set up its logs.
    o.calls = d.read_file("/tmp/calls") + d.read_file("/etc/tarvo/keepstone-init.stderr");
    boot_summary done = read_summary(d);
    o.decided = done.decided;
    o.bits = done.bits;
    o.summary = done.line;
    o.kernel = kernel_view(d);
    return o;
}

// The lines of two views that differ ("-" only in the first, "+" only in
// the second), binary bytes shown as '.'.
std::string difference(const std::string &a, const std::string &b)
{
    auto lines = [](const std::string &t) {
        std::vector<std::string> out;
        std::istringstream in(t);
        std::string l;
        while (std::getline(in, l)) {
            for (char &c : l)
                if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
                    c = '.';
            out.push_back(l.substr(0, 160));
        }
        return out;
    };
    std::map<std::string, int> count;
    for (const std::string &l : lines(a))
        count[l]--;
    for (const std::string &l : lines(b))
        count[l]++;
    std::string text;
    for (const auto &c : count)
        if (c.second != 0)
            text += (c.second < 0 ? "- " : "+ ") + c.first + " (" + std::to_string(std::abs(c.second)) +
                    " times)\n";
    return text;
}

// The calls a traced boot counted, by their number: "call-fault N NAME
// [PATH]" lines (from wherever the boot's standard error went).
std::map<size_t, std::string> counted_calls(const std::string &trace)
{
    std::map<size_t, std::string> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 11, "call-fault ") == 0) {
            size_t space = line.find(' ', 11);
            out[std::strtoul(line.c_str() + 11, nullptr, 10)] = line.substr(space + 1);
        }
    return out;
}

// The account files: a name that cannot be looked up, the file unreadable
// or not, is a credential that is dropped (the policy and the hash list
// then grant less than they name, and the boot goes on).
bool account_file(const std::string &call)
{
    for (const char *f : {" /etc/group", " /etc/passwd"}) {
        size_t at = call.find(f);
        if (at != std::string::npos && at + strlen(f) == call.size())
            return true;
    }
    return false;
}

class BootFaultLoop : public signed_sample::Fixture {};

// One case of the loop, run in a child process so that several run at
// once: the child boots a fresh copy with the fault at call n and hands
// back what the boot did.
struct case_result {
    size_t n = 0;
    bool decided = false;
    unsigned bits = 0;
    std::string summary, kernel, failed, trace;
};

struct running_case {
    pid_t pid = -1;
    int fd = -1;
};

std::string field(std::istream &in)
{
    size_t length = 0;
    in >> length;
    in.get();
    std::string v(length, '\0');
    in.read(&v[0], std::streamsize(length));
    return v;
}

running_case start_case(const device &prepared, size_t n, const std::map<size_t, std::string> &calls,
                        bool sticky)
{
    running_case r;
    int p[2];
    if (pipe(p) != 0)
        return r;
    std::fflush(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        close(p[0]);
        device copy(prepared.root());
        copy.run({"true"});
        outcome o = boot(copy, std::to_string(n) + (sticky ? "+" : "") + ":EIO");
        // The call that failed, as this boot counted it (the order of a
        // few calls may differ from the fault-free boot's).
        std::map<size_t, std::string> own = counted_calls(o.calls);
        auto known = calls.find(n);
        std::string failed = own.count(n) ? own[n] : known != calls.end() ? known->second : "?";
        std::ostringstream out;
        for (const std::string &f : {std::string(o.decided ? "1" : "0"), std::to_string(o.bits),
                                     o.summary, o.kernel, failed,
                                     copy.read_file("/etc/tarvo/keepstone-init.log")})
            out << f.size() << " " << f;
        std::string text = out.str();
        tarvo_write_fully(p[1], text.data(), text.size());
        _exit(0);
    }
    close(p[1]);
    r.fd = p[0];
    return r;
}

case_result finish_case(const running_case &r, size_t n)
{
    case_result c;
    c.n = n;
    std::string all;
    char buf[4096];
    for (ssize_t got; (got = read(r.fd, buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        all.append(buf, size_t(got));
    }
    close(r.fd);
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream in(all);
    c.decided = field(in) == "1";
    std::string bits = field(in);
    c.bits = bits.empty() ? 0 : unsigned(std::stoul(bits));
    c.summary = field(in);
    c.kernel = field(in);
    c.failed = field(in);
    c.trace = field(in);
    return c;
}

// Runs the loop on copies of source, whose fault-free boot gives the bits
// want; judge(case, base) adds the failures of one case. The count of
// wrong cases.
template <class Judge>
int fault_loop(const device &source, unsigned want, Judge judge, bool sticky = false)
{
    device first(source.root());
    first.run({"true"});
    // The fault-free boot, counting its calls (armed past its last one).
    outcome base = boot(first, "100000000:EIO");
    EXPECT_TRUE(base.decided);
    EXPECT_EQ(base.bits, want) << base.summary;
    std::map<size_t, std::string> calls = counted_calls(base.calls);
    EXPECT_GT(calls.size(), 10u) << "the simulator counted no calls";
    if (calls.empty() || base.bits != want)
        return 1;
    const size_t last = calls.rbegin()->first;
    const bool learn = std::getenv("KS_FAULT_LOOP_LEARN") != nullptr;
    // KS_FAULT_LOOP_ONLY=N runs the N-th case alone and shows its trace.
    const char *only_text = std::getenv("KS_FAULT_LOOP_ONLY");
    const size_t only = only_text ? std::strtoul(only_text, nullptr, 10) : 0;
    std::vector<size_t> cases;
    for (size_t n = 1; n <= last; n++)
        if (!only || n == only)
            cases.push_back(n);
    int wrong = 0;
    const size_t parallel = 6;
    for (size_t i0 = 0; i0 < cases.size() && wrong <= 10; i0 += parallel) {
        std::vector<running_case> running;
        size_t end = std::min(cases.size(), i0 + parallel);
        for (size_t i = i0; i < end; i++)
            running.push_back(start_case(source, cases[i], calls, sticky));
        for (size_t i = i0; i < end; i++) {
            case_result o = finish_case(running[i - i0], cases[i]);
            // A boot past its time limit (six boots run side by side, on a
            // machine that may be loaded) gets one more run: a boot that
            // hangs hangs again.
            if (!o.decided)
                o = finish_case(start_case(source, cases[i], calls, sticky), cases[i]);
            std::string what = std::string(sticky ? "EIO from call " : "EIO at call ") +
                               std::to_string(o.n) + " (" + o.failed + ")";
            if (learn)
                std::printf("%s: %s%s\n", what.c_str(), o.summary.c_str(),
                            o.kernel != base.kernel
                                ? ("  the kernel got other requests:\n" +
                                   difference(base.kernel, o.kernel))
                                      .c_str()
                                : "");
            if (only)
                std::printf("%s\n%s--- its trace:\n%s\n", what.c_str(),
                            difference(base.kernel, o.kernel).c_str(), o.trace.c_str());
            std::string failure = judge(o, base);
            if (!o.decided)
                failure = "no decision";
            if (!failure.empty()) {
                ADD_FAILURE() << what << ": " << failure;
                wrong++;
            }
        }
    }
    std::printf("%zu calls, %d wrong\n", last, wrong);
    return wrong;
}

TEST_F(BootFaultLoop, EveryFailedCallGivesADecisionAndNoFalseSuccess)
{
    fault_loop(*prepared, 0, [](const case_result &o, const outcome &base) -> std::string {
        if (o.bits == 0 && o.kernel != base.kernel && !account_file(o.failed))
            return "success, but the kernel got other requests:\n" + difference(base.kernel, o.kernel);
        return "";
    });
}

// A disk that fails from one call on: every boot still decides, and
// decides for success only with the requests of the fault-free boot.
TEST_F(BootFaultLoop, ADiskThatFailsFromOneCallOn)
{
    fault_loop(
        *prepared, 0,
        [](const case_result &o, const outcome &base) -> std::string {
            if (o.bits == 0 && o.kernel != base.kernel && !account_file(o.failed))
                return "success, but the kernel got other requests:\n" +
                       difference(base.kernel, o.kernel);
            return "";
        },
        true);
}

// A boot on its way to the malfunction screen (a changed "/etc/init.conf",
// bit 0x20): no failed call takes it back to success.
TEST_F(BootFaultLoop, NoFailedCallClearsAMalfunction)
{
    d->write_file("/etc/init.conf", d->read_file("/etc/init.conf") + "\n# changed\n");
    fault_loop(*d, 0x20, [](const case_result &o, const outcome &) -> std::string {
        return o.bits == 0 ? "the malfunction was cleared: " + o.summary : "";
    });
}

}  // namespace
