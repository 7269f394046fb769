// A policy of 1000, 5000 and 20000 packages from text to kernel: parse,
// define its packages and tokens and activate its objects on the simulated
// token and object-policy modules (run it in the sandbox). Each package
// provides three tokens and defines one object whose requests name its own
// token and one of the package before it. Beside each run, by turns, its
// floor: the text copied, every line found and a heap block kept for each.
// Printed: the time per size, the growth from 1000 to 20000 packages (held
// to 3 times the floor's growth over the same sizes; a quadratic step
// anywhere gives 20 times) and whether 20000 packages take under a second.
//
// Then policies of 10^3, 10^4 and 10^5 names where one package holds them
// all: one package providing every token, and as many packages each naming
// one of its tokens before it is defined. The library's own time (the
// simulated kernel's left out) is measured by turns with a floor, a pass
// over the text that splits it into names and keeps each in a hash table,
// and its growth from 10^3 to 10^5 names is held to 3 times the floor's.
#include "bench/bench_growth.h"
#include "bench/synthetic_policy.h"
#include "restok/policy.h"
#include "restok/restok.h"
#include "sim/model.h"
#include "sim/models/creds.h"
#include "sim/models/restok_tokens.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The token and policy modules forget this boot's tokens and requests.
void fresh_kernel()
{
    for (const char *f : {ks_sim::RESTOK_TOKENS_STATE, ks_sim::RESTOK_REQUESTS_STATE,
                          ks_sim::CREDP_REQUESTS_STATE, "counters"})
        unlink(ks_sim::run_path(f).c_str());
}

struct phases {
    double parse = 0, define = 0, activate = 0;
    double simulator = 0;  // of define and activate, spent in the simulated kernel
    double total() const { return parse + define + activate; }
    double own() const { return total() - simulator; }
};

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run; false when a step failed.
bool run_once(const std::string &text, phases &out)
{
    fresh_kernel();
    size_t size = sizeof(RESTOK::configuration) + text.size();
    char *block = static_cast<char *>(std::calloc(1, size));
    if (!block)
        return false;
    auto *cfg = new (block) RESTOK::configuration();
    std::memcpy(cfg->text(), text.data(), text.size());
    auto t0 = std::chrono::steady_clock::now();
    RESTOK::set_restok_types();
    RESTOK::Allocator allocator(cfg);
    cfg->source_package = RESTOK::builtin_package(cfg, "SRC");
    cfg->socket_package = RESTOK::builtin_package(cfg, "_socket_");
    cfg->system_package = RESTOK::builtin_package(cfg, "");
    cfg->socket_package->provider = nullptr;
    cfg->system_package->provider = nullptr;
    int rc = RESTOK::restok_parse(&cfg->header, int(text.size()), RESTOK::ARENA_SIZE,
                                  RESTOK::restok_tags, cfg, nullptr, &allocator);
    out.parse = since(t0);
    bool ok = rc >= 0;
    double sim0 = bench_growth::simulator_seconds();
    if (ok) {
        t0 = std::chrono::steady_clock::now();
        ok = restok_define_resources(cfg) == 0;
        out.define = since(t0);
        t0 = std::chrono::steady_clock::now();
        // No object on "SRC::SRC": activation reports it and goes on.
        ok = ok && restok_activate_policy(cfg) == 0;
        out.activate = since(t0);
    }
    out.simulator = bench_growth::simulator_seconds() - sim0;
    restok_destroy(cfg);
    return ok;
}

// The floor of a policy text: a copy, every line found in one pass, a
// block kept for each line until the policy goes.
bool policy_floor(const std::string &text)
{
    std::string copy(text);
    std::vector<void *> blocks;
    for (const char *p = copy.data(), *end = p + copy.size();
         (p = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)))); p++)
        blocks.push_back(std::malloc(32));
    for (void *b : blocks)
        std::free(b);
    return !blocks.empty();
}

// One package that provides n tokens.
std::string many_tokens(int n)
{
    std::string text = "Package: holder\n";
    for (int i = 0; i < n; i++)
        text += "Provide: t" + std::to_string(i) + "\n";
    return text;
}

// n packages, each with an object whose request names one token of the
// package "holder", which is defined last and provides them all.
std::string many_references(int n)
{
    std::string text;
    for (int i = 0; i < n; i++)
        text += "Package: p" + std::to_string(i) + "\nObject: o\nRequest: holder::t" +
                std::to_string(i) + "\n\n";
    text += "Package: holder\n";
    for (int i = 0; i < n; i++)
        text += "Provide: t" + std::to_string(i) + "\n";
    return text;
}

// The least any parse of the text must do: split it into names and keep
// each in a hash table.
double names_floor(const std::string &text)
{
    auto t0 = std::chrono::steady_clock::now();
    std::unordered_set<std::string_view> names;
    const std::string_view all(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t start = all.find_first_not_of(" \n:", at);
        if (start == std::string_view::npos)
            break;
        size_t end = all.find_first_of(" \n:", start);
        if (end == std::string_view::npos)
            end = all.size();
        names.insert(all.substr(start, end - start));
        at = end;
    }
    double t = since(t0);
    return names.empty() ? -1 : t;
}

// Holds the library's own time for the policies of names to its floor's
// growth; false when a bound was missed or a run failed.
bool names_bench(const char *what, std::string (*policy)(int))
{
    const int sizes[] = {1000, 10000, 100000};
    bench_growth::pair_time t[3];
    for (int k = 0; k < 3; k++) {
        const std::string text = policy(sizes[k]);
        t[k] = bench_growth::alternate(
            3,
            [&] {
                phases p;
                return run_once(text, p) ? p.own() : -1;
            },
            [&] { return names_floor(text); });
        if (!t[k].ok()) {
            std::fprintf(stderr, "%s, %d names: failed\n", what, sizes[k]);
            return false;
        }
        std::printf("%s, %6d names: library %8.1f ms, floor %8.1f ms\n", what, sizes[k],
                    t[k].work * 1e3, t[k].floor * 1e3);
    }
    return bench_growth::hold_growth(std::string(what) + ", 10^3 -> 10^5 names", sizes[0], t[0],
                                     sizes[2], t[2], 3);
}

}  // namespace

int main(int argc, char **argv)
{
    bench_growth::profile_simulator(argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int sizes[] = {1000, 5000, 20000};
    // Other sizes for a closer look: policy_bench N1 N2 N3.
    for (int i = 1; i < argc && i <= 3; i++)
        sizes[i - 1] = std::atoi(argv[i]);
    phases best[3];
    bench_growth::pair_time times[3];
    std::printf("%9s %11s %11s %11s %11s %11s %11s\n", "packages", "parse", "define", "activate",
                "total", "simulator", "library");
    for (int k = 0; k < 3; k++) {
        const std::string text = synthetic_policy(sizes[k]);
        best[k].parse = 1e30;
        bool failed = false;
        times[k] = bench_growth::alternate(
            3,
            [&] {
                phases p;
                if (!run_once(text, p)) {
                    failed = true;
                    return -1.0;
                }
                if (p.total() < best[k].total())
                    best[k] = p;
                return p.total();
            },
            bench_growth::timed([&] { return policy_floor(text); }));
        if (failed || !times[k].ok()) {
            std::fprintf(stderr, "policy of %d packages failed\n", sizes[k]);
            return 1;
        }
        std::printf("%9d %8.1f ms %8.1f ms %8.1f ms %8.1f ms %8.1f ms %8.1f ms\n", sizes[k],
                    best[k].parse * 1e3, best[k].define * 1e3, best[k].activate * 1e3,
                    best[k].total() * 1e3, best[k].simulator * 1e3, best[k].own() * 1e3);
    }
    std::string what = "policy parse+define+activate " + std::to_string(sizes[0]) + " -> " +
                       std::to_string(sizes[2]) + " packages";
    bool ok = bench_growth::hold_growth(what, sizes[0], times[0], sizes[2], times[2], 3);
    // The library's own time: what the program spends, the simulated
    // kernel's answers left out (a device's kernel answers in its own time).
    std::string own = "policy of " + std::to_string(sizes[2]) + " packages, library's own time";
    ok = bench_growth::report_value(own.c_str(), best[2].own(), 1.0, " s") && ok;
    std::printf("policy of %d packages with the simulated kernel: %.3f s\n", sizes[2],
                best[2].total());
    ok = names_bench("one package of many tokens", many_tokens) && ok;
    ok = names_bench("many packages naming one package's tokens", many_references) && ok;
    return bench_growth::exit_status("policy_bench", ok);
}
