// Developer-mode settings on the simulated device (runs in the sandbox):
// the file at its fixed path, its MAC made and checked by the simulated
// secure side under "tcb".
#include "init/developer_mode.h"

#include "init/log.h"
#include "secbins/kz4_secbins.h"
#include "sim/model.h"
#include "sim/testing/call_fault.h"
#include "sim/testing/durability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

// Run under strace by SavedSettingsAreFlushed: one save, then the end.
const int TRACED_SAVE = ks_sim::testing::durability::run_if_traced(
    "KS_DURABILITY_SAVE", [](const std::string &) {
        log_to_stderr(0);
        char origin[] = "org.example.traced";
        developer_settings s = {1, origin};
        // Nothing of the fixture runs inside this lambda, so the secure side is opened here; exit
        // status 2 keeps that failure apart from a save that answers other than 1.
        if (kz4_open(nullptr) != 0)
            return 2;
        // Exit status 0 only when the save answers 1, which SavedSettingsAreFlushed asserts on the
        // traced run.
        return developer_mode_save_settings(&s) == 1 ? 0 : 1;
    });

// Four bytes, least significant first: le32(0x01020304) gives the bytes 04 03 02 01.
std::string le32(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// The 24 magic bytes, version, entry count and 20 zero bytes make 52 bytes. That is why 51 bytes
// is refused as a short header, and why header(0) plus 4045 bytes reaches 4097.
std::string header(uint32_t count, uint32_t version = DEVELOPER_MODE_VERSION)
{
    return std::string(reinterpret_cast<const char *>(DEVELOPER_MODE_MAGIC), 24) +
           le32(version) + le32(count) + std::string(20, '\0');
}

// Twelve bytes of type, name length and value length, then the name and value with no terminator.
// An ORIGIN entry with a 17-byte value is 12+16+17=45 bytes.
std::string entry(uint32_t type, const std::string &name, const std::string &value)
{
    return le32(type) + le32(uint32_t(name.size())) + le32(uint32_t(value.size())) + name + value;
}

// An entry whose length fields say what the test wants, whatever follows.
std::string raw_entry(uint32_t type, uint32_t name_length, uint32_t value_length,
                      const std::string &bytes)
{
    return le32(type) + le32(name_length) + le32(value_length) + bytes;
}

// ORIGIN is 16 bytes and RELAXED 23, the figures in LONGEST: 4096-52-(12+23+4)-(12+16) leaves 3977
// origin bytes, so the "largest file" case is exactly 4096 bytes.
const std::string ORIGIN = "developer_origin";
const std::string RELAXED = "relaxed_exec_validation";
// The origin that fills a file with both settings up to 4096 bytes.
const std::string LONGEST(4096 - 52 - (12 + 23 + 4) - (12 + 16), 'x');

// Each test starts with no settings file, no injected faults and the secure side open; settings
// holds whatever the last load gave and is freed in TearDown.
class DeveloperMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_to_stderr(0);
        // The mkdir results are ignored, so a directory already present does not stop the test.
        mkdir("/etc", 0755);
        mkdir("/etc/tarvo", 0755);
        // A file left by an earlier test would change what the first load finds.
        unlink(DEVELOPER_MODE_PATH);
        // An empty faults state switches injected faults off before the secure side is opened.
        ASSERT_EQ(ks_sim::write_state("faults", ""), 0);
        ASSERT_EQ(kz4_open(nullptr), 0);
    }
    void TearDown() override
    {
        free_developer_settings(settings);
        kz4_close();
        ks_sim::write_state("faults", "");
        unlink(DEVELOPER_MODE_PATH);
    }

    // The file's MAC as the secure side makes it under "tcb".
    static std::string with_mac(std::string bytes)
    {
        // A file shorter than the header has no MAC field and goes out unchanged, as the 51-byte
        // case needs.
        if (bytes.size() < DEVELOPER_MODE_HEADER_SIZE)
            return bytes;
        // The MAC field is zeroed first, so the MAC covers the file with that field at zero,
        // whatever bytes it held before.
        bytes.replace(DEVELOPER_MODE_MAC_OFFSET, DEVELOPER_MODE_MAC_SIZE,
                      std::string(DEVELOPER_MODE_MAC_SIZE, '\0'));
        // The program id chooses under which id the MAC is made; MacMustBeValid shows that a MAC
        // made under another id does not load.
        EXPECT_EQ(kz4_set_programid("tcb"), 0);
        uint8_t *mac = nullptr;
        EXPECT_EQ(kz4_fprot_mac(reinterpret_cast<const uint8_t *>(bytes.data()),
                                uint32_t(bytes.size()), &mac),
                  20);
        // With no MAC returned the field keeps its zeros, and the file will not pass the check.
        if (mac)
            bytes.replace(DEVELOPER_MODE_MAC_OFFSET, DEVELOPER_MODE_MAC_SIZE,
                          reinterpret_cast<const char *>(mac), DEVELOPER_MODE_MAC_SIZE);
        kz4_free(mac);
        return bytes;
    }
    static void write_file(const std::string &bytes)
    {
        // Truncating makes each write replace the whole file rather than overlay the old one.
        std::ofstream(DEVELOPER_MODE_PATH, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string read_file()
    {
        std::ifstream in(DEVELOPER_MODE_PATH, std::ios::binary);
        // Reads every byte, NULs included; a missing file gives an empty string.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Loads with the traces captured; the traces without the first line.
    int load(std::string *traces = nullptr)
    {
        testing::internal::CaptureStderr();
        // settings is overwritten with whatever the load gives, which the refusal tests expect to
        // be null.
        int r = developer_mode_load_settings(&settings);
        std::string t = testing::internal::GetCapturedStderr();
        const std::string first = "Developer mode settings:\n";
        // Every load, good or refused, begins its trace with this line.
        EXPECT_EQ(t.compare(0, first.size(), first), 0) << t;
        if (traces)
            *traces = t.substr(std::min(first.size(), t.size()));
        return r;
    }

    developer_settings *settings = nullptr;
};

TEST_F(DeveloperMode, AcceptedFilesLoad)
{
    struct {
        const char *what;
        std::string bytes;
        // The expected relaxed_exec_validation; a null origin means no developer_origin is
        // expected at all.
        uint32_t relaxed;
        const char *origin;
    } cases[] = {
        {"header alone", header(0), 0, nullptr},
        {"relaxed", header(1) + entry(1, RELAXED, le32(1)), 1, nullptr},
        {"origin", header(1) + entry(0, ORIGIN, "com.example.dev"), 0, "com.example.dev"},
        {"both", header(2) + entry(1, RELAXED, le32(2)) + entry(0, ORIGIN, "o"), 2, "o"},
        {"a later entry wins",
         header(4) + entry(0, ORIGIN, "first") + entry(1, RELAXED, le32(7)) +
             entry(0, ORIGIN, "second") + entry(1, RELAXED, le32(0x01020304)),
         0x01020304, "second"},
        {"origin ends at its first NUL", header(1) + entry(0, ORIGIN, std::string("ab\0cd", 5)),
         0, "ab"},
        {"largest file", header(2) + entry(1, RELAXED, le32(3)) + entry(0, ORIGIN, LONGEST), 3,
         LONGEST.c_str()},
    };
    // Each case writes its own file over the last one, so no case depends on another.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &bytes = c.bytes;
        write_file(with_mac(bytes));
        std::string traces;
        // A good load answers 1 and traces nothing after the first line.
        ASSERT_EQ(load(&traces), 1);
        EXPECT_EQ(traces, "");
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->relaxed_exec_validation, c.relaxed);
        if (c.origin) {
            ASSERT_NE(settings->developer_origin, nullptr);
            EXPECT_STREQ(settings->developer_origin, c.origin);
        } else {
            // A file without an origin entry leaves developer_origin null, not an empty string.
            EXPECT_EQ(settings->developer_origin, nullptr);
        }
    }
}

TEST_F(DeveloperMode, MalformedFilesAreRefused)
{
    // A well-formed 39-byte entry (12+23+4) for the cases that need one valid entry before the
    // fault.
    const std::string relaxed = entry(1, RELAXED, le32(1));
    struct {
        const char *what;
        std::string bytes;
        // The trace expected after the first line. In "lengths that would wrap", 0xFFFFFFF0 plus
        // 0x20 is 0x10 in 32-bit arithmetic, small enough to pass an end check that wraps. In
        // "fewer entries than counted", 3 bytes are left, fewer than a 12-byte entry header.
        const char *trace;
    } cases[] = {
        {"51 bytes", header(0).substr(0, 51), "invalid header\n"},
        {"4097 bytes", header(0) + std::string(4045, '\0'), "file size larger than max size\n"},
        {"bad magic", "X" + header(0).substr(1), "bad magic\n"},
        {"bad version", header(0, 1), "bad version\n"},
        {"count 0 with a byte more", header(0) + "x", "failed to set value\n"},
        {"no room for an entry header", header(1) + std::string(11, '\0'), "invalid entry 0\n"},
        {"a byte after the last entry", header(1) + relaxed + "x", "failed to set value\n"},
        {"fewer entries than counted", header(2) + relaxed + "abc", "invalid entry 1\n"},
        {"entry beyond the end", header(1) + raw_entry(0, 16, 40, ORIGIN + "short"),
         "pre-sanity check failed\n"},
        {"lengths that would wrap", header(1) + raw_entry(0, 0xFFFFFFF0u, 0x20, ORIGIN + "xx"),
         "pre-sanity check failed\n"},
        {"name length 0", header(1) + raw_entry(0, 0, 1, "x"), "name missing\n"},
        {"name length 65", header(1) + entry(0, std::string(65, 'n'), "v"), "name missing\n"},
        {"u32 of 2 bytes", header(1) + entry(1, RELAXED, "\x01\x00"), ""},
        {"type 2", header(1) + entry(2, ORIGIN, "v"), "unknown type\n"},
        {"origin as u32", header(1) + entry(1, ORIGIN, le32(1)), "process settings has failed 0\n"},
        {"relaxed as string", header(1) + entry(0, RELAXED, "1"),
         "process settings has failed 0\n"},
        {"empty origin", header(1) + entry(0, ORIGIN, ""), "process settings has failed 0\n"},
        {"origin of one NUL", header(1) + entry(0, ORIGIN, std::string(1, '\0')),
         "process settings has failed 0\n"},
        {"unknown name", header(1) + entry(0, "developer", "x"), "process settings has failed 0\n"},
        {"name with a tail after NUL", header(1) + entry(0, ORIGIN + std::string(1, '\0') + "x", "o"),
         "process settings has failed 0\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(with_mac(c.bytes));
        // Each case starts from a non-null record, so the null check after the load has something
        // to clear.
        settings = static_cast<developer_settings *>(calloc(1, sizeof(developer_settings)));
        std::string traces;
        // Every malformed case answers -22 and is told apart only by its trace; "u32 of 2 bytes"
        // is refused with no trace at all.
        EXPECT_EQ(load(&traces), -22);
        EXPECT_EQ(traces, c.trace);
        // A failed load leaves nothing behind, not even the old record.
        EXPECT_EQ(settings, nullptr);
    }
}

TEST_F(DeveloperMode, MacMustBeValid)
{
    // A valid file with relaxed 1, the base of the two tampered copies.
    std::string good = with_mac(header(1) + entry(1, RELAXED, le32(1)));
    std::string bad_mac = good;
    // One bit of the MAC field is flipped.
    bad_mac[DEVELOPER_MODE_MAC_OFFSET + 3] ^= 0x10;
    std::string changed = good;
    changed.back() = 2;  // relaxed 2 under the MAC of relaxed 1
    for (const std::string &bytes : {bad_mac, changed}) {
        write_file(bytes);
        std::string traces;
        // Each tampered copy answers 0, not -22, so a MAC mismatch is told apart from a malformed
        // file.
        EXPECT_EQ(load(&traces), 0);
        // A mismatch never loads settings.
        EXPECT_EQ(traces, "kz4_fprot_check_mac error 3\n");
        EXPECT_EQ(settings, nullptr);
    }

    // The hardware fails the check.
    write_file(good);
    // These injected faults make the secure side's check itself fail, traced as error -4 rather
    // than 3.
    ASSERT_EQ(ks_sim::write_state("faults", "omap_sec.pa=2\nomap_sec.service=900\n"), 0);
    std::string traces;
    EXPECT_EQ(load(&traces), 0);
    EXPECT_EQ(traces, "kz4_fprot_check_mac error -4\n");
    EXPECT_EQ(settings, nullptr);

    // The same file under a MAC of another program id.
    ASSERT_EQ(ks_sim::write_state("faults", ""), 0);
    std::string other = header(1) + entry(1, RELAXED, le32(1));
    // The MAC is made under "other", and that id is kept when the next load runs.
    ASSERT_EQ(kz4_set_programid("other"), 0);
    uint8_t *mac = nullptr;
    ASSERT_EQ(kz4_fprot_mac(reinterpret_cast<const uint8_t *>(other.data()),
                            uint32_t(other.size()), &mac),
              20);
    other.replace(DEVELOPER_MODE_MAC_OFFSET, 20, reinterpret_cast<char *>(mac), 20);
    kz4_free(mac);
    write_file(other);
    // A MAC made under another id does not match, and the load answers 0.
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(settings, nullptr);

    // Loading asks for the check under "tcb" whatever id was kept before.
    write_file(good);
    // The id is still "other" here, so this load succeeds only because loading sets "tcb" itself.
    EXPECT_EQ(load(), 1);
}

TEST_F(DeveloperMode, FileAccessFailures)
{
    std::string traces;
    // With no file at the path, the load answers -2 with the not-found trace.
    EXPECT_EQ(load(&traces), -2);
    EXPECT_EQ(traces, "Developer mode configuration data not found.\n");

    write_file("");
    // An empty file answers 0, as a MAC failure does, and not -22 as a malformed file does.
    EXPECT_EQ(load(&traces), 0);
    EXPECT_EQ(traces, "zero size\n");

    // A symbolic link in the file's place is not followed.
    unlink(DEVELOPER_MODE_PATH);
    // The target is a valid file, so only the link itself can make the load fail.
    std::ofstream("/etc/tarvo/elsewhere.bin", std::ios::binary) << with_mac(header(0));
    ASSERT_EQ(symlink("/etc/tarvo/elsewhere.bin", DEVELOPER_MODE_PATH), 0);
    // -ELOOP shows that the open refuses the link instead of following it.
    EXPECT_EQ(load(&traces), -ELOOP);
    EXPECT_EQ(traces, "Developer mode configuration data not found.\n");
    unlink(DEVELOPER_MODE_PATH);
    unlink("/etc/tarvo/elsewhere.bin");

    // A directory is no settings file.
    ASSERT_EQ(mkdir(DEVELOPER_MODE_PATH, 0755), 0);
    EXPECT_EQ(load(&traces), -EISDIR);
    EXPECT_EQ(traces, "Developer mode configuration data not found.\n");
    rmdir(DEVELOPER_MODE_PATH);

    testing::internal::CaptureStderr();
    // A null output pointer is refused with -22 after the first trace line.
    EXPECT_EQ(developer_mode_load_settings(nullptr), -22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Developer mode settings:\nInvalid calling arguments\n");
}

TEST_F(DeveloperMode, SaveWritesWhatLoads)
{
    char origin[] = "org.example.tools";
    struct {
        developer_settings in;
        std::string bytes;  // the file without its MAC
    } cases[] = {
        {{0, nullptr}, header(0)},
        {{1, nullptr}, header(1) + entry(1, RELAXED, le32(1))},
        {{0, origin}, header(1) + entry(0, ORIGIN, origin)},
        {{0x80000001u, origin},
         header(2) + entry(1, RELAXED, le32(0x80000001u)) + entry(0, ORIGIN, origin)},
    };
    for (auto &c : cases) {
        // The expected file sizes, 52, 91, 97 and 136 bytes, tell the cases apart.
        SCOPED_TRACE(c.bytes.size());
        ASSERT_EQ(developer_mode_save_settings(&c.in), 1);
        // Relaxed is written before the origin; an entry is left out when relaxed is 0 or the
        // origin is null.
        EXPECT_EQ(read_file(), with_mac(c.bytes));
        struct stat st;
        ASSERT_EQ(stat(DEVELOPER_MODE_PATH, &st), 0);
        // Only owner read and write, with no other permission bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(load(), 1);
        // 0x80000001 comes back whole, high bit included.
        EXPECT_EQ(settings->relaxed_exec_validation, c.in.relaxed_exec_validation);
        if (c.in.developer_origin)
            EXPECT_STREQ(settings->developer_origin, c.in.developer_origin);
        else
            EXPECT_EQ(settings->developer_origin, nullptr);
    }
}

TEST_F(DeveloperMode, SaveFailures)
{
    developer_settings good = {1, nullptr};
    ASSERT_EQ(developer_mode_save_settings(&good), 1);
    // The bytes that every later refused or failed save must leave in place.
    const std::string before = read_file();

    // Settings no loader would take are refused before the file is touched.
    char empty[] = "";
    std::string long_origin(4096, 'x');
    // An empty origin cannot load (see "empty origin"), and a 4096-byte origin cannot fit beside a
    // 52-byte header in a 4096-byte file.
    developer_settings refused[] = {{0, empty}, {1, &long_origin[0]}};
    for (auto &s : refused) {
        EXPECT_EQ(developer_mode_save_settings(&s), -22);
        EXPECT_EQ(read_file(), before);
    }
    EXPECT_EQ(developer_mode_save_settings(nullptr), -22);

    // A failed MAC request leaves the file as it was.
    struct {
        const char *faults;
        int result;
    } mac_failures[] = {
        {"omap_sec.pa=2\nomap_sec.service=899\n", -22},
        {"omap_sec.short_write=1\nomap_sec.service=899\n", -13},
    };
    for (auto &f : mac_failures) {
        SCOPED_TRACE(f.faults);
        // Saving the same settings again gives bytes equal to before, so each run starts from the
        // same file.
        ASSERT_EQ(developer_mode_save_settings(&good), 1);
        ASSERT_EQ(ks_sim::write_state("faults", f.faults), 0);
        // Each injected fault on the MAC request gives its own code, -22 or -13.
        EXPECT_EQ(developer_mode_save_settings(&good), f.result);
        ASSERT_EQ(ks_sim::write_state("faults", ""), 0);
        EXPECT_EQ(read_file(), before);
        // The kept file still carries a valid MAC.
        EXPECT_EQ(load(), 1);
    }

    // A symbolic link in the file's place is not followed.
    unlink(DEVELOPER_MODE_PATH);
    // The link points at a file that does not exist, so any write through it would create that
    // file.
    ASSERT_EQ(symlink("/etc/tarvo/target.bin", DEVELOPER_MODE_PATH), 0);
    EXPECT_EQ(developer_mode_save_settings(&good), -ELOOP);
    // The target still does not exist: the save wrote nothing through the link.
    EXPECT_NE(access("/etc/tarvo/target.bin", F_OK), 0);
    unlink(DEVELOPER_MODE_PATH);
}

// A save that fails (ENOSPC or EIO) or is killed at any of its calls
// leaves the old settings or the new ones, never a cut file; one that
// answers 1 leaves the new ones. The cases are the save's own calls,
// counted until a run meets no fault.
TEST_F(DeveloperMode, SaveLeavesOldOrNewAtEveryCall)
{
    using ks_sim::testing::call_fault;
    // Outside ks-sandbox the test fails at once instead of passing without checking anything.
    ASSERT_TRUE(call_fault::available()) << "runs inside ks-sandbox only";
    char old_origin[] = "org.example.old";
    char new_origin[] = "org.example.new";
    developer_settings old_settings = {1, old_origin}, new_settings = {0, new_origin};
    ASSERT_EQ(developer_mode_save_settings(&new_settings), 1);
    // The file a complete save of new_settings leaves; each run is compared against it.
    const std::string new_bytes = read_file();
    // An err of 0 means the save is killed at the call rather than failed with an error.
    for (int err : {ENOSPC, EIO, 0}) {
        std::string old_bytes;
        auto save = [&] { return developer_mode_save_settings(&new_settings) == 1; };
        // When outcome is 1, only the new file may be left; any other outcome allows the old file
        // or the new one and nothing else.
        auto check = [&](long n, int outcome) {
            SCOPED_TRACE((err ? strerror(err) : std::string("kill")) + " at call " + std::to_string(n));
            const std::string now = read_file();
            if (outcome == 1)
                EXPECT_EQ(now, new_bytes);
            else
                EXPECT_TRUE(now == old_bytes || now == new_bytes) << "a cut file of " << now.size()
                                                                  << " bytes";
            // The old settings again for the next run.
            ASSERT_EQ(developer_mode_save_settings(&old_settings), 1);
        };
        ASSERT_EQ(developer_mode_save_settings(&old_settings), 1);
        // The file that a save failing before its end must keep.
        old_bytes = read_file();
        long runs = ks_sim::testing::for_every_call(err, save, check);
        // More than three runs shows that the faults reached several of the save's calls.
        EXPECT_GT(runs, 3);
        // Stops after the first error kind with a failure, leaving the remaining kinds unrun.
        if (HasFailure())
            return;
    }
}

// Saved settings survive a power cut: the new file is flushed before its
// rename, and the directory after it.
TEST_F(DeveloperMode, SavedSettingsAreFlushed)
{
#if defined(__arm__)
    GTEST_SKIP() << "under the emulator the record would be of the emulator";
#endif
    namespace durability = ks_sim::testing::durability;
    char old_origin[] = "org.example.old";
    developer_settings old_settings = {1, old_origin};
    ASSERT_EQ(developer_mode_save_settings(&old_settings), 1);
    // The files under /etc before the traced save, passed to breaches as the ones that already
    // existed.
    std::set<std::string> existed = durability::files_below({"/etc"});
    const char trace[] = "/tmp/save.strace";
    // Runs TRACED_SAVE in a traced child keyed by KS_DURABILITY_SAVE, with its record written to
    // trace.
    int status = durability::traced_run("KS_DURABILITY_SAVE", "1", trace);
    ASSERT_NE(status, 127) << "strace could not be run";
    ASSERT_EQ(status, 0);
    // The traced save left a non-empty file in place.
    EXPECT_NE(read_file(), std::string());
    for (const std::string &b :
         durability::breaches(durability::read_record(trace), existed, durability::kept_now))
        ADD_FAILURE() << b;
}

TEST(DeveloperSettingNames, TypesAndLengths)
{
    log_to_stderr(0);
    struct {
        const char *name;
        const char *value;
        int type, length;
        const char *trace;
    } cases[] = {
        {"developer_origin", "abc", 0, 3, ""},
        {"developer_origin", "", 0, 0, ""},
        {"relaxed_exec_validation", "", 1, 4, ""},
        {"developer_origin ", "abc", -1, -1, "Unknown developer mode setting 'developer_origin '\n"},
        {"", "abc", -1, -1, "Unknown developer mode setting ''\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Type 0 for the origin, 1 for relaxed, and -1 for any other name, even one with a
        // trailing space.
        EXPECT_EQ(developer_setting_type(c.name), c.type);
        testing::internal::CaptureStderr();
        // The origin's length is its string length, 0 when empty; relaxed is 4 whatever its value;
        // an unknown name gives -1 and a trace.
        EXPECT_EQ(developer_setting_length(c.name, c.value), c.length);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace);
    }
    // A null name is unknown too, with type -1.
    EXPECT_EQ(developer_setting_type(nullptr), -1);
    // Freeing null must be harmless.
    free_developer_settings(nullptr);
}

}  // namespace
