// Parsing and writing back an XML document whose root holds n children,
// n = 10^3 ... 10^5, beside its floor: the text copied, every element found
// in one pass, a heap block of its own for each and the text written out
// again, which any document model does. The time per size, and the
// work's growth from the smallest to the largest held to 3 times the
// floor's growth: the caches that the smallest document fits and the
// largest does not slow both alike (alone they took the work's growth to
// 170 where linear is 100); a parse or walk that is quadratic anywhere
// gives 100 times the floor's growth.
#include "bench/bench_growth.h"
#include "support/c_xmldoc.h"
#include "support/c_xmlnode.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

std::string document(int n)
{
    std::string text = "<?xml version=\"1.0\"?>\n<index version=\"1\">";
    for (int i = 0; i < n; i++)
        text += "<file name=\"member-" + std::to_string(i) +
                "\" digest=\"0123456789abcdef0123456789abcdef01234567\">text</file>";
    text += "</index>";
    return text;
}

// The floor of a parse and save of text: a copy, one pass that finds
// every element, a block per element kept until the document goes, and
// the text written out piece by piece.
bool parse_floor(const std::string &text, size_t *out)
{
    std::string copy(text);
    std::vector<void *> blocks;
    std::string written;
    for (const char *p = copy.data(), *end = p + copy.size();;) {
        const char *lt = static_cast<const char *>(std::memchr(p, '<', size_t(end - p)));
        if (!lt)
            break;
        const char *gt = static_cast<const char *>(std::memchr(lt, '>', size_t(end - lt)));
        if (!gt)
            break;
        blocks.push_back(std::malloc(64));
        written.append(lt, size_t(gt - lt) + 1);
        p = gt + 1;
    }
    for (void *b : blocks)
        std::free(b);
    *out = written.size();
    return *out > 0;
}

}  // namespace

int main()
{
    const int sizes[] = {1000, 10000, 100000};
    bench_growth::pair_time times[3];
    std::printf("%10s %12s %12s %14s\n", "children", "parse+save", "floor", "per child");
    for (int k = 0; k < 3; k++) {
        const std::string text = document(sizes[k]);
        size_t out = 0, floor_out = 0;
        times[k] = bench_growth::alternate(
            5,
            bench_growth::timed([&] {
                c_xmldoc doc;
                if (!doc.parse_buffer(text.data(), text.size()))
                    return false;
                out = doc.to_string(false).size();
                return out > 0;
            }),
            bench_growth::timed([&] { return parse_floor(text, &floor_out); }));
        if (!times[k].ok()) {
            std::fprintf(stderr, "parse of %d children failed\n", sizes[k]);
            return 1;
        }
        std::printf("%10d %9.3f ms %9.3f ms %11.0f ns\n", sizes[k], times[k].work * 1e3,
                    times[k].floor * 1e3, times[k].work * 1e9 / sizes[k]);
    }
    bool ok = bench_growth::hold_growth("xml parse+serialise 10^3 -> 10^5 children", 1e3, times[0],
                                        1e5, times[2], 3);

    // Every attribute of one element read by index in order, as the
    // malfunction screen's language lookup reads a settings element,
    // beside the same reads in a walk of a tree of the same names and
    // values (an element keeps its attributes sorted by name).
    bench_growth::pair_time walks[3];
    std::printf("%10s %12s %12s %14s\n", "attributes", "index walk", "floor", "per attribute");
    for (int k = 0; k < 3; k++) {
        c_xmlnode element(nullptr, "entry");
        std::map<std::string, std::string> plain;
        for (int i = 0; i < sizes[k]; i++) {
            element.set_attribute(("a" + std::to_string(i)).c_str(), "v");
            plain.emplace("a" + std::to_string(i), "v");
        }
        size_t seen = 0;
        walks[k] = bench_growth::alternate(
            5,
            bench_growth::timed([&] {
                seen = 0;
                for (int i = 0; i < element.attribute_count(); i++)
                    seen += std::strlen(element.attribute_name(unsigned(i))) +
                            std::strlen(element.attribute_value(unsigned(i)));
                return seen > 0;
            }),
            bench_growth::timed([&] {
                size_t sum = 0;
                for (const auto &a : plain)
                    sum += std::strlen(a.first.c_str()) + std::strlen(a.second.c_str());
                bench_growth::keep(sum);
                return sum > 0;
            }));
        if (!walks[k].ok())
            return 1;
        std::printf("%10d %9.3f ms %9.3f ms %11.0f ns\n", sizes[k], walks[k].work * 1e3,
                    walks[k].floor * 1e3, walks[k].work * 1e9 / sizes[k]);
    }
    ok = bench_growth::hold_growth("attribute index walk 10^3 -> 10^5 attributes", 1e3, walks[0],
                                   1e5, walks[2], 3) &&
         ok;
    return bench_growth::exit_status("xml_bench", ok);
}
