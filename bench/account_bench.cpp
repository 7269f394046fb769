// Account files of 10^3, 10^4 and 10^5 accounts (run it in the sandbox:
// it writes the device's "/etc/passwd"): the policy's user package made
// from the file (restok_load_account_file: one resource per account), and
// the translation of every account's name to its id (the credentials
// library's look-up, which reads the file once). Each work is measured by
// turns with its floor, the least any code doing that work must spend:
// reading the file and walking its lines, copying each name (the package),
// or also finding each name in a hash table built from the file (the
// translations). Held to: at most 3 times the floor's growth from 10^3 to
// 10^5 accounts (quadratic work grows 100 times more than its floor), and
// at most 12 times the floor's time at 10^5 accounts.
#include "bench/bench_growth.h"
#include "creds/internal.h"
#include "restok/policy.h"
#include "restok/restok.h"
#include "sim/testing/inside.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

const char PASSWD[] = "/etc/passwd";

std::string account_file(int n)
{
    // Short lines, as appended by hand: 10^5 of them stay under the
    // account files' cap.
    std::string text = "root:x:0:0:root:/root:/bin/sh\n";
    for (int i = 0; i < n; i++)
        text += "u" + std::to_string(i) + ":x:" + std::to_string(i + 1) + ":1::/:\n";
    return text;
}

// Writes the file anew: a new file each time, so that the credentials
// library reads it again.
void write_passwd(const std::string &text)
{
    std::ofstream("/etc/passwd.new", std::ios::binary) << text;
    if (std::rename("/etc/passwd.new", PASSWD) != 0)
        std::abort();
}

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names of the file's lines, in order.
std::vector<std::string_view> names_of(const std::string &text)
{
    std::vector<std::string_view> names;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        size_t colon = text.find(':', at);
        if (colon < end)
            names.push_back(std::string_view(text).substr(at, colon - at));
        at = end + 1;
    }
    return names;
}

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The user package from the account file: seconds, or -1.
double package_work()
{
    RESTOK::set_restok_types();
    size_t size = sizeof(RESTOK::configuration);
    char *block = static_cast<char *>(std::calloc(1, size));
    if (!block)
        return -1;
    auto *cfg = new (block) RESTOK::configuration();
    auto t0 = std::chrono::steady_clock::now();
    cfg->user_accounts = restok_load_account_file(cfg, "-Package: UID\n-:\n", PASSWD);
    double t = since(t0);
    bool ok = cfg->user_accounts && cfg->packages && cfg->packages->resources;
    restok_destroy(cfg);
    return ok ? t : -1;
}

// Reading the file and copying each name.
double package_floor()
{
    auto t0 = std::chrono::steady_clock::now();
    std::string text = read_file(PASSWD);
    std::vector<std::string> copies;
    for (std::string_view name : names_of(text))
        copies.emplace_back(name);
    double t = since(t0);
    return copies.empty() ? -1 : t;
}

// Every account's name to its id through the credentials library.
double translate_work(const std::vector<std::string> &names, const std::string &text)
{
    write_passwd(text);
    auto t0 = std::chrono::steady_clock::now();
    long sum = 0;
    for (const std::string &name : names) {
        long id = -1;
        if (!creds_account_id(PASSWD, name.c_str(), &id))
            return -1;
        sum += id;
    }
    double t = since(t0);
    return sum > 0 ? t : -1;
}

// Reading the file once and finding each name in a table made from it.
double translate_floor(const std::vector<std::string> &names)
{
    auto t0 = std::chrono::steady_clock::now();
    std::string text = read_file(PASSWD);
    std::vector<std::string_view> listed = names_of(text);
    std::unordered_map<std::string_view, size_t> table;
    table.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); i++)
        table.emplace(listed[i], i);
    size_t sum = 0;
    for (const std::string &name : names) {
        auto it = table.find(name);
        if (it == table.end())
            return -1;
        sum += it->second;
    }
    double t = since(t0);
    return sum > 0 ? t : -1;
}

}  // namespace

int main()
{
    if (!ks_sim::testing::inside_sandbox_with_simulator("mount")) {
        std::fprintf(stderr, "account_bench writes /etc/passwd: run it inside ks-sandbox\n");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int sizes[] = {1000, 10000, 100000};
    bench_growth::pair_time package[3], translate[3];
    std::printf("%9s %14s %14s %14s %14s\n", "accounts", "package", "its floor", "names",
                "their floor");
    for (int k = 0; k < 3; k++) {
        const std::string text = account_file(sizes[k]);
        std::vector<std::string> names;
        for (std::string_view n : names_of(text))
            names.emplace_back(n);
        write_passwd(text);
        package[k] = bench_growth::alternate(5, package_work, package_floor);
        translate[k] = bench_growth::alternate(
            5, [&] { return translate_work(names, text); },
            [&] { return translate_floor(names); });
        if (!package[k].ok() || !translate[k].ok()) {
            std::fprintf(stderr, "account file of %d accounts failed\n", sizes[k]);
            return 1;
        }
        std::printf("%9d %11.3f ms %11.3f ms %11.3f ms %11.3f ms\n", sizes[k],
                    package[k].work * 1e3, package[k].floor * 1e3, translate[k].work * 1e3,
                    translate[k].floor * 1e3);
    }
    bool ok = true;
    auto judge = [&](const std::string &what, const bench_growth::pair_time *t) {
        ok = bench_growth::hold_growth(what + ", 10^3 -> 10^5 accounts", sizes[0], t[0], sizes[2],
                                       t[2], 3) &&
             ok;
        ok = bench_growth::hold_ratio(what + " of 10^5 accounts", t[2], 12) && ok;
    };
    judge("user package from the account file", package);
    judge("every account's name to its id", translate);
    return bench_growth::exit_status("account_bench", ok);
}
