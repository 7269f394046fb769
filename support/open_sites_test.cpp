// Every open of a file in the libraries and the boot, found in their
// sources, must be one that cannot wait: a FIFO (or a terminal) put in a
// file's place makes a plain open, or the first read or write after it,
// wait for a peer that never comes, and the boot would never reach its
// decision. An open passes when its flags (in the call, or in the flags
// variable it names, defined above it) hold O_NONBLOCK, or O_DIRECTORY, or
// O_CREAT with O_EXCL (a new file is never a FIFO). A kernel file is no
// exception: where "/proc" is no procfs, "/proc/..." names a file of the
// image (tarvo_open_kernel_file opens those). The sites are read from the
// code, so that a new open shows up here as a new case.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char *const SOURCE_DIRS[] = {"init", "support", "creds",  "cal",
                                   "secbins", "crypto", "storage", "restok"};

bool is_library_source(const std::string &name)
{
    auto ends = [&](const std::string &s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (!ends(".cpp") && !ends(".h"))
        return false;
    // Tests and their fixtures and helpers open what they set up themselves.
    for (const char *t : {"_test.cpp", "_test.h", "test_", "fixture", "loop_support", "testing"})
        if (name.find(t) != std::string::npos)
            return false;
    return true;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text with comments blanked (string literals kept), so that an open
// named in a comment is no site and a flag named in one does not count.
std::string without_comments(const std::string &t)
{
    std::string out = t;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '"') {
            for (i++; i < out.size() && out[i] != '"'; i++)
                if (out[i] == '\\')
                    i++;
        } else if (out.compare(i, 2, "//") == 0) {
            for (; i < out.size() && out[i] != '\n'; i++)
                out[i] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            size_t end = out.find("*/", i + 2);
            end = end == std::string::npos ? out.size() : end + 2;
            for (; i < end; i++)
                if (out[i] != '\n')
                    out[i] = ' ';
            i--;
        }
    }
    return out;
}

// The text with the contents of string literals blanked too: where calls
// are looked for (a message naming "open(%s)" is no call).
std::string without_strings(const std::string &t)
{
    std::string out = t;
    for (size_t i = 0; i < out.size(); i++)
        if (out[i] == '"')
            for (i++; i < out.size() && out[i] != '"'; i++) {
                if (out[i] == '\\')
                    out[i++] = ' ';
                if (i < out.size() && out[i] != '\n')
                    out[i] = ' ';
            }
    return out;
}

// The call's text from its name to its closing parenthesis.
std::string call_text(const std::string &t, size_t open_paren)
{
    int depth = 0;
    for (size_t i = open_paren; i < t.size(); i++) {
        if (t[i] == '(')
            depth++;
        else if (t[i] == ')' && --depth == 0)
            return t.substr(open_paren, i - open_paren + 1);
    }
    return t.substr(open_paren);
}

// The definitions above `at` of the flag variables the call names: the
// text from "NAME =" to its ';'.
std::string flag_definitions(const std::string &t, size_t at, const std::string &call)
{
    static const std::regex name(R"(\b([A-Za-z_]*(flags|FLAGS|extra))\b)");
    std::string found;
    for (auto m = std::sregex_iterator(call.begin(), call.end(), name);
         m != std::sregex_iterator(); ++m) {
        std::regex def("\\b" + (*m)[1].str() + R"(\s*=[^=])");
        std::string before = t.substr(0, at);
        size_t last = std::string::npos;
        for (auto d = std::sregex_iterator(before.begin(), before.end(), def);
             d != std::sregex_iterator(); ++d)
            last = size_t(d->position());
        if (last != std::string::npos)
            found += " " + before.substr(last, before.find(';', last) - last);
    }
    return found;
}

bool cannot_wait(const std::string &flags)
{
    auto has = [&](const char *f) { return flags.find(f) != std::string::npos; };
    return has("O_NONBLOCK") || has("O_DIRECTORY") || (has("O_CREAT") && has("O_EXCL"));
}

struct site {
    std::string where;
    std::string call;
    bool passes;
};

// The open sites of one source text; where names the file.
std::vector<site> sites_in(const std::string &raw, const std::string &where)
{
    // A call of the function itself: not a method (".open", "->open",
    // "Class::open"), not a longer name.
    static const std::regex call(R"((^|[^\w.>:])(::)?(open|openat|open64|creat|fopen)\s*\()");
    std::string text = without_comments(raw);
    std::string code = without_strings(text);
    std::vector<site> sites;
    for (auto m = std::sregex_iterator(code.begin(), code.end(), call); m != std::sregex_iterator();
         ++m) {
        size_t paren = size_t(m->position()) + size_t(m->length()) - 1;
        std::string args = text.substr(paren, call_text(code, paren).size());
        // A declaration or definition of a function of that name.
        if (args.find("uint32_t") != std::string::npos || args == "()")
            continue;
        size_t line = size_t(std::count(text.begin(), text.begin() + long(paren), '\n')) + 1;
        std::string flags = args + flag_definitions(text, size_t(m->position()), args);
        sites.push_back({where + ":" + std::to_string(line), (*m)[3].str() + args,
                         cannot_wait(flags)});
    }
    return sites;
}

std::vector<site> open_sites()
{
    std::vector<site> sites;
    for (const char *dir : SOURCE_DIRS) {
        std::string path = std::string(KS_SOURCE_DIR) + "/" + dir;
        DIR *d = opendir(path.c_str());
        if (!d)
            continue;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (is_library_source(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &name : names) {
            std::vector<site> found =
                sites_in(read_text(path + "/" + name), std::string(dir) + "/" + name);
            sites.insert(sites.end(), found.begin(), found.end());
        }
    }
    return sites;
}

TEST(OpenSites, NoOpenOfTheLibrariesOrTheBootCanWait)
{
    std::vector<site> sites = open_sites();
    // The sources were found: the libraries open files in dozens of places.
    ASSERT_GT(sites.size(), 20u);
    for (const site &s : sites)
        EXPECT_TRUE(s.passes) << s.where << ": " << s.call
                              << " may wait on a FIFO: open with O_NONBLOCK (and check the file's kind)";
}

// The scan itself: what counts as a site and what passes.
TEST(OpenSites, TheScanTellsWaitingOpensFromOthers)
{
    struct row {
        const char *text;
        int sites;
        bool passes;
    } rows[] = {
        {"int fd = open(path, O_RDONLY | O_CLOEXEC);", 1, false},
        {"int fd = open(path, O_RDONLY | O_NONBLOCK);", 1, true},
        {"int fd = ::open(path,\n    O_RDONLY | O_NONBLOCK);", 1, true},
        {"const int flags = O_RDONLY | O_DIRECTORY;\nint fd = openat(d, n, flags);", 1, true},
        {"const int flags = O_RDONLY;\nint fd = openat(d, n, flags | extra);", 1, false},
        {"fd = open(t, O_WRONLY | O_CREAT | O_EXCL, 0600);", 1, true},
        {"FILE *f = fopen(\"/proc/mtd\", \"r\");", 1, false},
        {"FILE *f = fopen(name, \"r\");", 1, false},
        {"int fd = open(path,\n    O_RDONLY /* O_NONBLOCK */);", 1, false},
        {"int fd = open(path, O_RDONLY); // O_NONBLOCK", 1, false},
        {"log(\"open(%s) failed\", p); // open(p, 0)", 0, true},
        {"j.open(&n); j->open(&n); Journal::open(uint32_t *n);", 0, true},
    };
    for (const row &r : rows) {
        std::vector<site> found = sites_in(r.text, "row");
        ASSERT_EQ(found.size(), size_t(r.sites)) << r.text;
        for (const site &s : found)
            EXPECT_EQ(s.passes, r.passes) << r.text;
    }
}

}  // namespace
