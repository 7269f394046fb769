// The secure-side model, driven directly (no sandbox): framing, answers,
// faults and the transcript.
#include "sim/models/omap_sec.h"
#include "sim/models/omap_sec_crypto.h"
#include "sim/testing/state_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ks_sim::omap_sec_model;
using ks_sim::open_file;

// Gives the four bytes of v in host byte order. The transcript expectations below, such as "write
// 0c000000" for the length word 12, therefore assume a little-endian host.
std::string w32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// Each test gets a fresh state directory from StateDirTest, with a placeholder node in it. The
// helpers rewrite the configuration and faults files there between calls, and the model picks up
// the change at its next call, as the fault tests rely on.
class OmapSecModel : public ks_sim::testing::StateDirTest {
protected:
    void SetUp() override
    {
        StateDirTest::SetUp();
        // When the base SetUp fails fatally, dir cannot be used, so no node is made.
        if (HasFatalFailure())
            return;
        // The device node stands in the temporary directory.
        node = dir + "/omap_sec";
        // The model opens only where the node stands. A one-byte regular file serves as the node;
        // without it every open fails with ENOENT, as the "/none" case shows.
        std::ofstream(node).put('x');
    }

    void put(const char *file, const std::string &text)
    {
        // The temporary stream is flushed and closed at the end of the statement, so the model
        // sees the full text at its next call.
        std::ofstream(dir + "/" + file) << text;
    }
    void configure(const std::string &text) { put(ks_sim::OMAP_SEC_CONFIG, text); }
    // Replaces the whole faults file, so arm("") clears every fault armed before.
    void arm(const std::string &faults) { put("faults", faults); }

    std::vector<std::string> transcript()
    {
        std::vector<std::string> out;
        // A failed read is only recorded as a test failure; the records read so far are still
        // returned.
        EXPECT_EQ(ks_sim::read_records(ks_sim::OMAP_SEC_TRANSCRIPT, out), 0);
        return out;
    }

    std::unique_ptr<open_file> open_device()
    {
        // Uses the flags a real client uses, which the transcript renders as "open rdwr nonblock
        // nofollow".
        auto f = model.open(node, O_RDWR | O_NONBLOCK | O_NOFOLLOW, 0);
        EXPECT_NE(f, nullptr);
        return f;
    }

    // Selects the service and writes the length word and each field.
    void request(open_file &f, uint32_t service, const std::vector<std::string> &fields)
    {
        // The length word announces the sum of all field sizes. For example, three 4-byte words
        // give 12.
        uint32_t len = 0;
        for (auto &s : fields)
            len += uint32_t(s.size());
        // The service number travels by value in the pointer argument of the selection ioctl.
        ASSERT_EQ(f.ioctl(ks_sim::OMAP_SEC_SELECT, reinterpret_cast<void *>(uintptr_t(service))), 0);
        ASSERT_EQ(f.write(w32(len).data(), 4), 4);
        // Each field goes in a write of its own, because several services refuse fields glued into
        // one write (see the framing cases).
        for (auto &s : fields)
            ASSERT_EQ(f.write(s.data(), s.size()), ssize_t(s.size()));
    }

    // Everything queued, read in 64-byte pieces until EAGAIN.
    std::string response(open_file &f)
    {
        std::string out;
        char buf[64];
        ssize_t n;
        // The loop stops at the first non-positive result. A drained queue must give EAGAIN, so
        // the empty_read_zero fault would fail this expectation.
        while ((n = f.read(buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        EXPECT_EQ(n, -EAGAIN);
        return out;
    }

    std::string node;
    omap_sec_model model;
};

TEST_F(OmapSecModel, RandomRequestIsFramedAndTranscribed)
{
    // With a fixed seed, the bytes handed out can be computed with omap_sec_random_bytes.
    configure("random_seed=7\n");
    auto f = open_device();
    // Service 80 takes two equal counts and the word 16; it answers ROM 0, the filler word, then
    // count bytes of the stream.
    request(*f, 80, {w32(5), w32(5), w32(16)});
    std::string first = ks_sim::omap_sec_random_bytes(7, 0, 5);
    EXPECT_EQ(response(*f), w32(0) + w32(ks_sim::OMAP_SEC_FILLER) + first);
    // The stream goes on where the last request stopped, also for a new
    // open of the device.
    f->close();
    // The stream position (5 after the first request) is kept across a close and a new open, so
    // the second request starts at position 5.
    f = open_device();
    request(*f, 80, {w32(3), w32(3), w32(16)});
    // substr(8) skips the ROM and filler words.
    EXPECT_EQ(response(*f).substr(8), ks_sim::omap_sec_random_bytes(7, 5, 3));

    // The first write is the length word 12 (0x0c). The three argument writes follow.
    std::vector<std::string> expected = {
        "open rdwr nonblock nofollow", "select 80", "write 0c000000", "write 05000000",
        "write 05000000", "write 10000000"};
    auto t = transcript();
    ASSERT_GE(t.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 6), expected);
    // "read 64 " is 8 characters and the two status words are 16 hex digits, so the first 24
    // characters are fixed. The random hex after them is copied from the record itself rather than
    // predicted.
    EXPECT_EQ(t[6], "read 64 00000000f1f1f1f1" + std::string(t[6].substr(24)));
    // The loop's second read finds the queue empty.
    EXPECT_EQ(t[7], "read 64 EAGAIN");
    EXPECT_EQ(t[8], "close");
}

TEST_F(OmapSecModel, ServicesAnswerTheirConfiguration)
{
    // rdc1 and rdc2 show that decimal and hex values are both accepted. object.4 has only a signed
    // length, and object.5 has one zero byte with a size word that has its top bit set.
    configure("mode=2\nrdc0=0x20000000\nrdc1=7\nrdc2=0xffffffff\nid=0102030405060708\n"
              "info20=" + std::string(40, 'a') +
              "\nobject.9=c0ffee\nobject.4.length=-5\nobject.5=00\nobject.5.size=0x80000000\n");
    const uint32_t filler = ks_sim::OMAP_SEC_FILLER;
    std::string info52;
    // No info52 key is configured, so service 577 is expected to answer these 52 bytes, counting
    // up from 0x77 and wrapping within char.
    for (int i = 0; i < 52; i++)
        info52 += char(0x77 + i);
    struct {
        uint32_t service;
        std::vector<std::string> fields;
        std::string answer;
    } cases[] = {
        {81, {}, w32(0) + w32(filler) + std::string(20, char(0xaa))},
        {84, {}, w32(0) + w32(filler) + w32(0x20000000) + w32(7) + w32(0xffffffff)},
        {85, {}, w32(2) + w32(filler)},
        {86, {}, w32(0) + w32(filler) + "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {577, {}, w32(0) + w32(0) + info52},
        {579, {w32(9)}, w32(0) + w32(0) + w32(3)},
        {578, {w32(9), w32(3)}, w32(0) + w32(0) + w32(3) + "\xc0\xff\xee"},
        {579, {w32(4)}, w32(0) + w32(0) + w32(uint32_t(-5))},
        {579, {w32(1)}, w32(0) + w32(0) + w32(uint32_t(-ENOENT))},
        {578, {w32(1), w32(0)}, w32(0) + w32(ks_sim::OMAP_SEC_PA_DEFAULT_FAIL)},
        {578, {w32(5), w32(1)}, w32(0) + w32(0) + w32(0x80000000) + std::string(1, '\0')},
        {2, {std::string("me\0", 3)}, w32(0) + w32(filler)},
        {123, {}, w32(ks_sim::OMAP_SEC_ROM_NON_SUPPORTED) + w32(filler)},
        {777, {}, w32(0) + w32(ks_sim::OMAP_SEC_PA_FUNC_INDEX_FAIL)},
    };
    // One open serves all cases. Each response is drained, so no bytes carry over into the next
    // case.
    auto f = open_device();
    for (auto &c : cases) {
        request(*f, c.service, c.fields);
        EXPECT_EQ(response(*f), c.answer) << "service " << c.service;
    }
}

TEST_F(OmapSecModel, FramingViolationsAreAnsweredAndRecorded)
{
    // Below 256, a framing break answers ROM 0x0A with 0x05 in place of the filler word. Service
    // 578 instead answers ROM 0 and PA 0x05.
    const std::string rom_fail = w32(ks_sim::OMAP_SEC_ROM_FAIL) +
                                 w32(ks_sim::OMAP_SEC_PA_PARAMETERS_LENGTH_FAIL);
    struct {
        const char *what;
        uint32_t service;
        std::vector<std::string> fields;
        std::string answer;
    } cases[] = {
        {"random fields in one write", 80, {w32(4) + w32(4) + w32(16)}, rom_fail},
        {"random third word not 16", 80, {w32(4), w32(4), w32(15)}, rom_fail},
        {"random counts differ", 80, {w32(4), w32(3), w32(16)}, rom_fail},
        {"debug control with an argument", 84, {w32(0)}, rom_fail},
        {"name without its zero", 2, {"me"}, rom_fail},
        {"object data fields in one write", 578, {w32(1) + w32(1)},
         w32(0) + w32(ks_sim::OMAP_SEC_PA_PARAMETERS_LENGTH_FAIL)},
    };
    auto f = open_device();
    for (auto &c : cases) {
        request(*f, c.service, c.fields);
        EXPECT_EQ(response(*f), c.answer) << c.what;
        auto t = transcript();
        // The framing record follows the request's last write and precedes the two read records,
        // so it sits third from the end. rfind at 0 tests for the prefix.
        EXPECT_EQ(t[t.size() - 3].rfind("framing " + std::to_string(c.service) + ": ", 0), 0u)
            << c.what;
    }

    // Writing beyond the announced length, or without a selection, is
    // refused by the driver.
    ASSERT_EQ(f->ioctl(ks_sim::OMAP_SEC_SELECT, reinterpret_cast<void *>(uintptr_t(80))), 0);
    // This announces 4 bytes, so the following 8-byte write exceeds the announcement and is
    // refused with EINVAL.
    EXPECT_EQ(f->write(w32(4).data(), 4), 4);
    EXPECT_EQ(f->write((w32(1) + w32(1)).data(), 8), -EINVAL);
    // Any ioctl other than the selection gives ENOTTY.
    EXPECT_EQ(f->ioctl(0x1234, nullptr), -ENOTTY);
    auto g = open_device();
    // The selection belongs to the open file, so a fresh open has none and its write is refused.
    EXPECT_EQ(g->write(w32(0).data(), 4), -EINVAL);
}

TEST_F(OmapSecModel, LeftoverBytesSurviveANewSelection)
{
    // Three 0xEE bytes follow the response of service 85.
    arm("omap_sec.leftover=3\n");
    auto f = open_device();
    request(*f, 85, {});
    char buf[8];
    // Reads only the ROM and filler words, leaving the three extra bytes queued.
    ASSERT_EQ(f->read(buf, 8), 8);  // ROM and filler; the leftover stays
    arm("");
    request(*f, 85, {});
    // The old bytes come first, then the new answer with the default mode 1.
    EXPECT_EQ(response(*f), "\xee\xee\xee" + w32(1) + w32(ks_sim::OMAP_SEC_FILLER));
}

TEST_F(OmapSecModel, FaultsShapeTheResponse)
{
    const uint32_t filler = ks_sim::OMAP_SEC_FILLER;
    // The default identity 3521436587092143 from the header, as 8 bytes.
    const std::string id("\x35\x21\x43\x65\x87\x09\x21\x43", 8);
    struct {
        const char *faults;
        uint32_t service;
        std::string answer;
    } cases[] = {
        {"omap_sec.rom=5", 84, w32(5) + w32(filler)},
        {"omap_sec.rom=3", 85, w32(3) + w32(filler)},
        {"omap_sec.pa=0x18", 577, w32(0) + w32(0x18)},
        {"omap_sec.pa=0x18", 86, w32(0) + w32(filler) + id},
        {"omap_sec.no_second_word", 86, w32(0)},
        {"omap_sec.rom=5\nomap_sec.no_second_word", 84, w32(5)},
        {"omap_sec.short_response=1", 86, w32(0) + w32(filler) + id.substr(0, 7)},
        {"omap_sec.leftover=2", 86, w32(0) + w32(filler) + id + "\xee\xee"},
        {"omap_sec.rom=5\nomap_sec.service=84", 86, w32(0) + w32(filler) + id},
        {"omap_sec.rom=5\nomap_sec.service=86", 86, w32(5) + w32(filler)},
    };
    auto f = open_device();
    for (auto &c : cases) {
        arm(c.faults);
        request(*f, c.service, {});
        EXPECT_EQ(response(*f), c.answer) << c.faults << " on " << c.service;
    }
    // The previous loop left the queue drained, so this read meets the empty queue and the fault
    // turns EAGAIN into 0.
    arm("omap_sec.empty_read_zero");
    char buf[4];
    EXPECT_EQ(f->read(buf, 4), 0);
}

TEST_F(OmapSecModel, SelectionAndWriteFaults)
{
    auto f = open_device();
    void *svc = reinterpret_cast<void *>(uintptr_t(80));
    arm("omap_sec.select=5");
    // The injected errno is returned negated.
    EXPECT_EQ(f->ioctl(ks_sim::OMAP_SEC_SELECT, svc), -5);
    arm("omap_sec.select_result=7");
    // A positive result is returned as is, and nothing is selected.
    EXPECT_EQ(f->ioctl(ks_sim::OMAP_SEC_SELECT, svc), 7);
    arm("omap_sec.short_write=2");
    // The selection after it succeeds, and the transcript shows it without " = R".
    EXPECT_EQ(f->ioctl(ks_sim::OMAP_SEC_SELECT, svc), 0);
    EXPECT_EQ(f->write(w32(12).data(), 4), 4);
    // short_write counts the length word as write 1, so the first argument write takes 3 of its 4
    // bytes.
    EXPECT_EQ(f->write(w32(1).data(), 4), 3);
    auto t = transcript();
    // The last five records are the three selections and the two writes.
    std::vector<std::string> tail(t.end() - 5, t.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"select 80 = -5", "select 80 = 7", "select 80",
                                              "write 0c000000", "write 01000000 = 3"}));
}

TEST_F(OmapSecModel, OpenRefusesLinksAndInjectedFailures)
{
    std::string target = node, link = dir + "/link", dangling = dir + "/dangling";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The dangling link names a file that does not exist, so following it fails with ENOENT.
    ASSERT_EQ(symlink((dir + "/none").c_str(), dangling.c_str()), 0);
    const int nofollow = O_RDWR | O_NONBLOCK | O_NOFOLLOW, follow = O_RDWR | O_NONBLOCK;
    struct {
        std::string path;
        int flags;
        const char *faults;
        int err;  // 0: opens
    } cases[] = {
        {link, nofollow, "", ELOOP},
        {link, follow, "", 0},
        {dangling, follow, "", ENOENT},
        {target, nofollow, "", 0},
        {dir + "/none", nofollow, "", ENOENT},
        {target, nofollow, "omap_sec.open=2", ENOENT},
        {target, follow, "omap_sec.open=13", EACCES},
        {target, nofollow, "omap_sec.open_nofollow=16", EBUSY},
        {target, follow, "omap_sec.open_nofollow=16", 0},
    };
    for (auto &c : cases) {
        arm(c.faults);
        // Clearing errno keeps a value left from an earlier call from passing the check.
        errno = 0;
        auto f = model.open(c.path, c.flags, 0);
        EXPECT_EQ(f == nullptr, c.err != 0) << c.path << " " << c.faults;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.path << " " << c.faults;
        }
    }
    // Each open is recorded with its flags, and each failure with its negated errno.
    EXPECT_EQ(transcript(), (std::vector<std::string>{
                                "open rdwr nonblock nofollow = -40", "open rdwr nonblock",
                                "open rdwr nonblock = -2", "open rdwr nonblock nofollow",
                                "open rdwr nonblock nofollow = -2",
                                "open rdwr nonblock nofollow = -2", "open rdwr nonblock = -13",
                                "open rdwr nonblock nofollow = -16", "open rdwr nonblock"}));
    EXPECT_TRUE(model.serves("/dev/omap_sec"));
    // Only the exact path is served.
    EXPECT_FALSE(model.serves("/dev/omap_sec2"));
}

}  // namespace

namespace {

TEST_F(OmapSecModel, ToolCommandConfiguresAndShows)
{
    ks_sim::command_fn cmd = nullptr;
    // Finds the simulator's command registered under the model's name.
    for (auto &c : ks_sim::commands())
        if (std::string(c.name) == "omap_sec")
            cmd = c.fn;
    ASSERT_NE(cmd, nullptr);
    configure("mode=1\nrdc0=5\n");
    FILE *out = tmpfile();
    // "key=value" sets a key and "key=" removes it, so rdc0 disappears from the file. The result
    // lists id before mode, although mode was given first.
    EXPECT_EQ(cmd({"mode=2", "rdc0=", "id=0011223344556677"}, out), 0);
    // An argument without "=" returns 2 and leaves the configuration as it was.
    EXPECT_EQ(cmd({"nonsense"}, out), 2);
    std::string text;
    ASSERT_EQ(ks_sim::read_state(ks_sim::OMAP_SEC_CONFIG, text), 0);
    EXPECT_EQ(text, "id=0011223344556677\nmode=2\n");

    auto f = open_device();
    request(*f, 85, {});
    rewind(out);
    // Discards the output of the earlier calls, so only the listing made without arguments
    // remains.
    ASSERT_EQ(ftruncate(fileno(out), 0), 0);
    EXPECT_EQ(cmd({}, out), 0);
    fflush(out);
    rewind(out);
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, out);
    fclose(out);
    // The listing shows the configuration, then each transcript record indented by two spaces. The
    // response was never read, so no read records appear.
    EXPECT_EQ(std::string(buf, n),
              "id=0011223344556677\nmode=2\n  open rdwr nonblock nofollow\n  select 85\n"
              "  write 00000000\n");
}

TEST(OmapSecCrypto, Sha1AndHmacAgreeWithTheCryptographyLibrary)
{
    // These lengths sit around the 64-byte block boundary: at 56 the padding needs a second block,
    // and 63 to 65 straddle the block size.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 1000}) {
        std::string data;
        for (size_t i = 0; i < n; i++)
            data += char(i * 7 + 3);
        unsigned char md[20];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr), 1);
        EXPECT_EQ(ks_sim::omap_sec_sha1(data), std::string(reinterpret_cast<char *>(md), 20)) << n;
        // The key lengths cover empty, short, exactly one block, and longer than a block (which
        // HMAC hashes first). The key byte differs with each length.
        for (size_t k : {0, 16, 64, 100}) {
            std::string key(k, char(0x5a + k));
            ASSERT_NE(HMAC(EVP_sha1(), key.data(), int(key.size()),
                           reinterpret_cast<const unsigned char *>(data.data()), data.size(), md,
                           &len),
                      nullptr);
            EXPECT_EQ(ks_sim::omap_sec_hmac_sha1(key, data),
                      std::string(reinterpret_cast<char *>(md), 20))
                << n << " " << k;
        }
    }
}

TEST(OmapSecCrypto, SealedFormsOpenOnlyUnderTheirKeyAndId)
{
    std::string key(16, 'k'), nonce(16, 'n'), data = "seventeen bytes!!";
    std::string sealed = ks_sim::omap_sec_seal(key, "tcb", nonce, data);
    // 17 bytes of data round up to two 16-byte blocks, with 16 bytes on each side of them.
    ASSERT_EQ(sealed.size(), 16u + 32u + 16u);
    std::string plain;
    uint32_t length = 0;
    ASSERT_TRUE(ks_sim::omap_sec_open_sealed(key, "tcb", sealed, plain, &length));
    EXPECT_EQ(length, 17u);
    // Opening gives the true length 17 and the data padded with 15 zero bytes up to 32.
    EXPECT_EQ(plain, data + std::string(15, '\0'));
    EXPECT_FALSE(ks_sim::omap_sec_open_sealed(key, "tcb2", sealed, plain, &length));
    EXPECT_FALSE(ks_sim::omap_sec_open_sealed(std::string(16, 'j'), "tcb", sealed, plain, &length));
    // Flipping one bit at the start, inside, near the end or at the last byte must each make the
    // open fail.
    for (size_t i : {size_t(0), size_t(20), sealed.size() - 5, sealed.size() - 1}) {
        std::string changed = sealed;
        changed[i] = char(changed[i] ^ 0x40);
        EXPECT_FALSE(ks_sim::omap_sec_open_sealed(key, "tcb", changed, plain, &length)) << i;
    }
    // A form cut to 48 bytes does not open either.
    EXPECT_FALSE(ks_sim::omap_sec_open_sealed(key, "tcb", sealed.substr(0, 48), plain, &length));
}

// The fields of a file-protection request: id, optional name, the lengths,
// the inputs.
std::vector<std::string> fprot_fields(const std::string &id, const char *name,
                                      const std::string &in1, const std::string &in2,
                                      uint32_t out_len)
{
    // Each length counts the terminating zero, so "tcb" gives 4.
    std::vector<std::string> f = {w32(uint32_t(id.size() + 1)), id + '\0'};
    if (name) {
        f.push_back(w32(uint32_t(strlen(name) + 1)));
        f.push_back(std::string(name) + '\0');
    }
    // The total input length covers both inputs. The second length and each input are sent only
    // when present. For example, id "tcb", input "settings" and output 20 give a length word of
    // 4+4+4+4+8 = 24.
    f.push_back(w32(uint32_t(in1.size() + in2.size())));
    if (!in2.empty())
        f.push_back(w32(uint32_t(in2.size())));
    f.push_back(w32(out_len));
    if (!in1.empty())
        f.push_back(in1);
    if (!in2.empty())
        f.push_back(in2);
    return f;
}

TEST_F(OmapSecModel, DeviceKeyOutlivesTheBoot)
{
    // No key configured: one is made at the first MAC and kept with the
    // device.
    auto f = open_device();
    request(*f, 899, fprot_fields("tcb", nullptr, "settings", "", 20));
    std::string answer = response(*f);
    // The answer is ROM 0 and PA 0, then the 20-byte MAC, then R = 20.
    ASSERT_EQ(answer.size(), 8u + 20u + 4u);
    EXPECT_EQ(answer.substr(0, 8), w32(0) + w32(0));
    EXPECT_EQ(answer.substr(28), w32(20));
    std::string mac = answer.substr(8, 20);
    std::string key_text;
    ASSERT_EQ(ks_sim::read_state(ks_sim::OMAP_SEC_KEY, key_text), 0);
    // The key file holds 64 hex digits and a newline.
    EXPECT_EQ(key_text.size(), 65u);
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + ks_sim::OMAP_SEC_KEY).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next boot (the run directory emptied) checks it under the name.
    f->close();
    // Emptying the run directory stands for a new boot; the key, a state file, survives it.
    std::string cmd = "rm -rf '" + dir + "/run'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    f = open_device();
    // With a name given, the key comes from "tcb" rather than from the id "someone", so the MAC
    // made under id tcb checks out: the verdict is 1, followed by a result word of 0.
    request(*f, 900, fprot_fields("someone", "tcb", "settings", mac, 4));
    EXPECT_EQ(response(*f), w32(0) + w32(0) + w32(1) + w32(0));

    // Another device's key does not.
    put(ks_sim::OMAP_SEC_KEY, std::string(64, '7') + "\n");
    request(*f, 900, fprot_fields("someone", "tcb", "settings", mac, 4));
    // Under another key, the same MAC gives verdict 3.
    EXPECT_EQ(response(*f), w32(0) + w32(0) + w32(3) + w32(0));
    // A key file left open to others is closed to them at its next use.
    ASSERT_EQ(stat((dir + "/" + ks_sim::OMAP_SEC_KEY).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What carries key bytes is the secure side's own: the transcript (every
// request's bytes), the configuration (it may hold the device key) and the
// objects stored in this boot are files of mode 0600, made so whatever the
// umask, and closed to others when an older simulator left them open.
TEST_F(OmapSecModel, WhatCarriesKeyBytesIsPrivate)
{
    configure("device_key=00112233445566778899aabbccddeeff\n");
    // Created with the process's default mode, before the model has touched it.
    put(ks_sim::OMAP_SEC_TRANSCRIPT, "");  // left open to others
    const std::string secret(32, 'K');
    // With umask 0, a file the model created with a wider mode would keep that mode, so this shows
    // that the model sets 0600 itself.
    mode_t saved = umask(0);
    auto f = open_device();
    request(*f, 896, fprot_fields("tcb", nullptr, secret, "", 64));
    response(*f);
    // Stores 32 secret bytes under the name field "KEY" in this boot's object file.
    request(*f, 3, {w32(32), std::string("KEY") + std::string(13, '\0'), secret});
    response(*f);
    umask(saved);
    const std::string objects = "run/" + std::string(ks_sim::OMAP_SEC_OBJECTS);
    for (const std::string &name :
         {std::string(ks_sim::OMAP_SEC_TRANSCRIPT), std::string(ks_sim::OMAP_SEC_CONFIG), objects}) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // A transcript made afresh is private from its start.
    ASSERT_EQ(unlink((dir + "/" + ks_sim::OMAP_SEC_TRANSCRIPT).c_str()), 0);
    saved = umask(0);
    // The close record is written to a newly created transcript, still under umask 0.
    f->close();
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + ks_sim::OMAP_SEC_TRANSCRIPT).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(transcript(), std::vector<std::string>{"close"});
}

// The random stream cannot be told without the device key: unless a test
// fixes its seed, it is drawn from the key, so two devices differ and
// neither gives a stream anyone could compute from the simulator's code.
TEST_F(OmapSecModel, RandomStreamIsDrawnFromTheDeviceKey)
{
    std::vector<std::string> streams;
    for (const char *key : {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"}) {
        configure(std::string("device_key=") + key + "\n");
        // Resets the stream position, so both streams start at 0.
        put(ks_sim::OMAP_SEC_RANDOM_COUNTER, "0\n");
        auto f = open_device();
        request(*f, 80, {w32(16), w32(16), w32(16)});
        std::string answer = response(*f);
        ASSERT_EQ(answer.size(), 8u + 16u) << key;
        streams.push_back(answer.substr(8));
        // With no random_seed configured, the stream must differ from the one computed for this
        // fixed seed.
        EXPECT_NE(streams.back(), ks_sim::omap_sec_random_bytes(0x4B5A3453u, 0, 16)) << key;
    }
    EXPECT_NE(streams[0], streams[1]);
}

// The node's owner and mode decide who may open the device: a process of
// another user opens it only where the mode lets others in, for the
// access it asks for.
TEST_F(OmapSecModel, OpenHonoursTheNodesOwnerAndMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    // Others may reach the node; only its own mode then decides.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const struct {
        mode_t mode;
        int flags;
        bool as_other;
        int expected;  // errno, 0 for an open that succeeds
    } cases[] = {
        {0600, O_RDWR, false, 0},
        {0600, O_RDWR, true, EACCES},
        {0600, O_RDONLY, true, EACCES},
        {0644, O_RDONLY, true, 0},
        {0644, O_RDWR, true, EACCES},
        {0666, O_RDWR, true, 0},
        {0000, O_RDWR, false, 0},  // root's own rights pass any mode
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.as_other ? " other" : " root"));
        ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
        // Flushes buffered output, so the child does not write it a second time.
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Switches to an id that is not root's and does not own the node. Exit code 100
            // reports a failed switch and matches no expected errno.
            if (c.as_other && (setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
                _exit(100);
            errno = 0;
            auto f = model.open(node, c.flags | O_NONBLOCK | O_NOFOLLOW, 0);
            // The exit code carries errno, or 0 when the open succeeded.
            _exit(f ? 0 : errno);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
    }
}

TEST_F(OmapSecModel, FileProtectionLayoutIsChecked)
{
    configure("device_key=00112233445566778899aabbccddeeff\n");
    auto f = open_device();
    const uint32_t params = ks_sim::OMAP_SEC_PA_PARAMETERS_LENGTH_FAIL;
    const uint32_t results = ks_sim::OMAP_SEC_PA_RESULTS_LENGTH_FAIL;
    // 16 bytes sealed make 16+16+16 = 48, the output length asked for.
    auto good = fprot_fields("id", nullptr, std::string(16, 'd'), "", 48);
    auto glued = good;  // the total and output lengths in one write
    // Merges the total-length and output-length words into one 8-byte write.
    glued[2] += glued[3];
    glued.erase(glued.begin() + 3);
    auto unterminated = good;
    unterminated[1] = "id!";
    struct {
        const char *what;
        uint32_t service;
        std::vector<std::string> fields;
        uint32_t pa;
    } cases[] = {
        {"encrypt", 896, good, 0},
        {"fields glued together", 896, glued, params},
        {"id without its zero", 896, unterminated, params},
        {"encrypt expecting too little", 896, fprot_fields("id", nullptr, "abc", "", 32), results},
        {"MAC expecting 16", 899, fprot_fields("id", nullptr, "abc", "", 16), results},
        {"check expecting 20", 900, fprot_fields("id", "n", "abc", std::string(20, 'm'), 20),
         results},
        {"decrypt of the wrong size", 898, fprot_fields("id", nullptr, std::string(40, 'x'), "", 8),
         results},
        {"decrypt of garbage", 898, fprot_fields("id", nullptr, std::string(48, 'x'), "", 16),
         ks_sim::OMAP_SEC_PA_DECRYPT_FAIL},
    };
    for (auto &c : cases) {
        request(*f, c.service, c.fields);
        std::string answer = response(*f);
        ASSERT_GE(answer.size(), 8u) << c.what;
        EXPECT_EQ(answer.substr(0, 8), w32(0) + w32(c.pa)) << c.what;
        // A failed answer ends after the two status words.
        if (c.pa) {
            EXPECT_EQ(answer.size(), 8u) << c.what;
        }
    }
}

TEST_F(OmapSecModel, ObjectStoreAndImports)
{
    auto f = open_device();
    auto name = [](const char *n) {
        std::string field(16, '\0');
        // The 16-byte name field holds the name followed by zero bytes.
        field.replace(0, strlen(n), n);
        return field;
    };
    const uint32_t filler = ks_sim::OMAP_SEC_FILLER;
    std::string cert = "certificate bytes";
    request(*f, 3, {w32(uint32_t(cert.size())), name("CCC"), cert});
    // Handles are given in order: 1 here, 2 for the next object.
    EXPECT_EQ(response(*f), w32(0) + w32(filler) + w32(1));
    // Length 4 with no data stores room for 4 bytes.
    request(*f, 3, {w32(4), name("NPC")});  // room without data
    EXPECT_EQ(response(*f), w32(0) + w32(filler) + w32(2));

    // Software certificates: one signed with the manufacturer's key, the
    // same changed in one entry byte, and one signed with another key.
    std::string sw = std::string(1116, 's') + std::string(32, 'e');
    ASSERT_EQ(ks_sim_sign_sw_cert(reinterpret_cast<uint8_t *>(&sw[0]), uint32_t(sw.size())), 0);
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + ks_sim::OMAP_SEC_MANUFACTURER_KEY).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string sw_changed = sw;
    // Offset 1116+12 is the first SHA-1 byte of the entry, which the MAC covers.
    sw_changed[1116 + 12] = 'f';
    std::string sw_other = sw;
    std::string other_mac = ks_sim::omap_sec_sw_cert_mac(std::string(32, 'k'), sw);
    // Puts a MAC made under another key into the MAC field at offset 32.
    sw_other.replace(ks_sim::OMAP_SEC_SW_CERT_MAC_AT, 20, other_mac);
    struct {
        const char *what;
        uint32_t service;
        std::vector<std::string> fields;
        std::string answer;
    } cases[] = {
        {"read by handle and name", 4, {w32(1), name("CCC")},
         w32(0) + w32(filler) + w32(uint32_t(cert.size())) + cert},
        {"read by handle alone", 4, {w32(2), name("")}, w32(0) + w32(filler) + w32(4) + w32(0)},
        {"read under another name", 4, {w32(1), name("NPC")}, w32(0x0A) + w32(filler)},
        {"import CCC", 576, {w32(1)}, w32(0) + w32(0)},
        {"import CCC as NPC", 496, {w32(1)}, w32(0) + w32(ks_sim::OMAP_SEC_PA_CERTIFICATE_TYPE_FAIL)},
        {"import of no object", 580, {w32(9)},
         w32(0) + w32(ks_sim::OMAP_SEC_PA_CERTIFICATE_MISSING_FAIL)},
        {"release", 5, {w32(1), name("CCC")}, w32(0) + w32(filler)},
        {"read after release", 4, {w32(1), name("")}, w32(0x0A) + w32(filler)},
        {"software certificate without a signature", 83, {w32(3), "abc", w32(0)},
         w32(0x0A) + w32(filler)},
        {"signed software certificate", 83, {w32(uint32_t(sw.size())), sw, w32(0)},
         w32(0) + w32(filler)},
        {"signed software certificate, one entry byte changed", 83,
         {w32(uint32_t(sw.size())), sw_changed, w32(0)}, w32(0x0A) + w32(filler)},
        {"signed by another manufacturer", 83, {w32(uint32_t(sw.size())), sw_other, w32(0)},
         w32(0x0A) + w32(filler)},
        {"software certificate without its 0", 83, {w32(3), "abc", w32(1)},
         w32(0x0A) + w32(ks_sim::OMAP_SEC_PA_PARAMETERS_LENGTH_FAIL)},
    };
    // The state directory is fresh, so no earlier software certificate is kept and the signed one
    // is not refused as older.
    for (auto &c : cases) {
        request(*f, c.service, c.fields);
        EXPECT_EQ(response(*f), c.answer) << c.what;
    }
    std::vector<std::string> imports;
    ASSERT_EQ(ks_sim::read_records(ks_sim::run_path(ks_sim::OMAP_SEC_IMPORTS), imports), 0);
    std::string sha_cert = ks_sim::omap_sec_sha1(cert), sha_sw = ks_sim::omap_sec_sha1(sw);
    auto hexs = [](const std::string &b) {
        char buf[3];
        std::string s;
        for (unsigned char c : b) {
            snprintf(buf, sizeof buf, "%02x", c);
            s += buf;
        }
        return s;
    };
    // Only the successful imports are recorded: the CCC object with handle 1 and length 17, and
    // the software certificate with length 1148.
    EXPECT_EQ(imports, (std::vector<std::string>{"CCC 1 17 " + hexs(sha_cert),
                                                 "SW 1148 " + hexs(sha_sw)}));
}

}  // namespace
